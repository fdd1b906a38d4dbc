#include "ombrix/transport/shutdown.h"

#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/logging/log.h"

namespace ombrix::transport {

namespace asio = boost::asio;

struct ShutdownSignal::State {
  std::shared_mutex lock;  // guards `running`
  bool running = true;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> senders{0};
  std::atomic<std::uint64_t> receivers{0};
  // Each waiting Wait() is listed for as long as it waits and unlists itself when it ends, so that a
  // long run of waits that end otherwise (the accept loops race one against every accept) leaves
  // nothing. A wake-up that comes before its waiter receives is kept in the waiter's channel. The
  // wait owns its channel: a wait abandoned when the runtime goes down is not kept alive from here.
  using Waiters = std::list<std::weak_ptr<lifecycle::WakeChannel>>;
  std::mutex waiters_mutex;
  Waiters waiters;

  // Deferred: the last sending side may be released in a destructor while the runtime goes down.
  void WakeAll() {
    std::lock_guard guard(waiters_mutex);
    for (const auto& waiter : waiters)
      if (auto channel = waiter.lock()) lifecycle::WakeList::WakeDeferred(std::move(channel));
  }
};

ShutdownSignal::ShutdownSignal(std::shared_ptr<State> state, bool sender, bool receiver, std::uint64_t seen)
    : state_(std::move(state)), sender_(sender), receiver_(receiver), seen_version_(seen) {
  if (sender_) state_->senders.fetch_add(1);
  if (receiver_) state_->receivers.fetch_add(1);
}

ShutdownSignal ShutdownSignal::Create() { return ShutdownSignal(std::make_shared<State>(), true, true, 0); }

ShutdownSignal::ShutdownSignal(const ShutdownSignal& other)
    : ShutdownSignal(other.state_, other.sender_, other.receiver_, other.seen_version_) {}

ShutdownSignal::ShutdownSignal(ShutdownSignal&& other) noexcept
    : state_(std::move(other.state_)), sender_(other.sender_), receiver_(other.receiver_),
      seen_version_(other.seen_version_) {
  other.sender_ = other.receiver_ = false;
}

ShutdownSignal& ShutdownSignal::operator=(const ShutdownSignal& other) {
  if (this != &other) *this = ShutdownSignal(other);
  return *this;
}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    sender_ = other.sender_;
    receiver_ = other.receiver_;
    seen_version_ = other.seen_version_;
    other.sender_ = other.receiver_ = false;
  }
  return *this;
}

ShutdownSignal::~ShutdownSignal() { Release(); }

void ShutdownSignal::Release() {
  if (!state_) return;
  if (receiver_) state_->receivers.fetch_sub(1);
  if (sender_ && state_->senders.fetch_sub(1) == 1) {
    state_->closed.store(true);
    state_->WakeAll();
  }
  sender_ = receiver_ = false;
  state_.reset();
}

ShutdownSignal ShutdownSignal::SenderOnly() const { return ShutdownSignal(state_, true, false, seen_version_); }

ShutdownSignal ShutdownSignal::ReceiverOnly() const { return ShutdownSignal(state_, false, true, seen_version_); }

void ShutdownSignal::MarkShuttingDown() const {
  OMBRIX_LOG(::ombrix::logging::Level::Info, "ombrix_util", "Ombrix is shutting down, some error logs become info logs");
  if (state_->receivers.load() == 0) return;
  {
    std::unique_lock guard(state_->lock);
    state_->running = false;
    state_->version.fetch_add(1);
  }
  state_->WakeAll();
}

bool ShutdownSignal::IsRunning() const {
  std::shared_lock guard(state_->lock);
  return state_->running;
}

bool ShutdownSignal::IsClosed() const { return state_->closed.load(); }

std::size_t ShutdownSignal::WaitsPending() const {
  std::lock_guard guard(state_->waiters_mutex);
  return state_->waiters.size();
}

asio::awaitable<void> ShutdownSignal::Wait() const {
  // Holds a receiving side of its own for the length of the wait.
  const ShutdownSignal receiver = ReceiverOnly();
  State& state = *receiver.state_;
  auto wake = co_await lifecycle::NewWakeChannel();
  // Listed before the check: a change after the check finds the wait listed and wakes it.
  State::Waiters::iterator entry;
  {
    std::lock_guard guard(state.waiters_mutex);
    entry = state.waiters.insert(state.waiters.end(), wake);
  }
  struct Unlist {
    State& state;
    State::Waiters::iterator entry;
    ~Unlist() {
      std::lock_guard guard(state.waiters_mutex);
      state.waiters.erase(entry);
    }
  } unlist{state, entry};
  while (state.version.load() == receiver.seen_version_ && !state.closed.load())
    co_await wake->async_receive(asio::use_awaitable);
}

}  // namespace ombrix::transport
