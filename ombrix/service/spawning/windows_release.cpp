#include "ombrix/service/spawning/windows_release.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "ombrix/windows/platform.h"

namespace ombrix::service::spawning {

namespace {

namespace platform = ombrix::windows::platform;

struct Release {
  std::mutex mutex;
  bool released = false;
  std::set<void*> blocked;  // threads inside a read
  std::set<std::shared_ptr<lifecycle::Event>> waits;
};

Release& State() {
  static Release* state = new Release();  // never torn down: threads may still leave a read
  return *state;
}

}  // namespace

BlockedRead::BlockedRead() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  released_ = state.released;
  if (released_) return;
  thread_ = platform::CurrentThreadForCancel();
  if (thread_ != nullptr) state.blocked.insert(thread_);
}

BlockedRead::~BlockedRead() {
  if (thread_ == nullptr) return;
  auto& state = State();
  {
    std::lock_guard lock(state.mutex);
    state.blocked.erase(thread_);
  }
  platform::CloseOwnedHandle(thread_);
}

void ReleaseChildWaits() {
  auto& state = State();
  std::set<std::shared_ptr<lifecycle::Event>> waits;
  {
    std::lock_guard lock(state.mutex);
    state.released = true;
    waits.swap(state.waits);
  }
  for (const auto& wait : waits) wait->Set();
  // A thread that registered just before the release may not be inside its read yet when it is
  // cancelled: it is cancelled again until it has left (each read ends at its first cancellation).
  // A read that no cancellation reaches is left after a while: the pool then waits for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      // Under the lock: a thread's handle is closed only after it has left the set.
      std::lock_guard lock(state.mutex);
      if (state.blocked.empty()) return;
      for (void* thread : state.blocked) platform::CancelBlockedCall(thread);
    }
    std::this_thread::yield();
  }
}

bool ChildWaitsReleased() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.released;
}

ReleasableWait::ReleasableWait() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.released) {
    released_->Set();
  } else {
    state.waits.insert(released_);
  }
}

ReleasableWait::~ReleasableWait() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.waits.erase(released_);
}

boost::asio::awaitable<void> ReleasableWait::Wait() { return released_->Wait(); }

}  // namespace ombrix::service::spawning
