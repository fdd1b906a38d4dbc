#include "ombrix/transport/connection_loops.h"

#include "kernel/base/allocator_settings.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"

namespace ombrix::transport {

namespace asio = boost::asio;

namespace loops_detail {

struct Loop {
  asio::io_context context{1};
  // Keeps the loop running while connections hold it or it waits idle; dropped when it is retired.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::size_t holds = 0;
  std::size_t peak_holds = 0;  // since it was started or last waited idle
  bool finished = false;  // its thread has left run(): nothing built on the context remains
  std::chrono::steady_clock::time_point idle_since;  // while parked
  std::thread thread;
};

}  // namespace loops_detail

namespace {

using loops_detail::Loop;
using Clock = std::chrono::steady_clock;

// Allocator arenas beyond these are not made: the agent's threads come and go with bursts of
// connections. Set before main, so before any thread has taken an arena; without fast bins the small
// chunks that connections free merge at once rather than into a thread arena's top, which malloc_trim
// never gives back (it gives back the top of the main heap only).
constexpr int kMaxAllocatorArenas = 4;
const bool kAllocatorSet = quill::util::ApplyAllocatorSettings({.maxArenas = kMaxAllocatorArenas, .fastBins = false});

// A loop whose last connection has ended waits this long for the next connection before it is
// retired: short connections one after another then reuse one running loop instead of starting a
// thread and a context for each. An idle thread keeps its allocator cache, whose chunks hold the
// pages they lie in: a loop that served many connections at once has them spread over much of its
// arena, so it is retired at once, and at most kMaxParkedLoops wait (beyond them the longest idle
// one is retired), so that the end of a burst of connections keeps what it kept without the wait.
constexpr std::chrono::milliseconds kDefaultIdleGrace{1000};
constexpr std::size_t kMaxParkedLoops = 1;
constexpr std::size_t kMaxHoldsOfAnIdleLoop = 4;

class Registry {
 public:
  Registry() : slots_(lifecycle::AvailableParallelism()) {}

  Loop* Take(asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[next_++ % slots_.size()];
    if (!slot) slot = Unpark();
    slot->peak_holds = std::max(slot->peak_holds, ++slot->holds);
    executor = asio::require(slot->context.get_executor(), asio::execution::outstanding_work.tracked);
    return slot.get();
  }

  Loop* TakeAccepting(asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    accepting_.push_back(Start());
    Loop* loop = accepting_.back().get();
    loop->holds = 1;
    executor = asio::require(loop->context.get_executor(), asio::execution::outstanding_work.tracked);
    return loop;
  }

  void Release(Loop* loop) {
    std::lock_guard lock(mutex_);
    if (--loop->holds > 0) return;
    // No connection is handed to it any more from its slot: a connection loop that served few at
    // once waits idle for the next connection; the others, and an accepting loop, are retired at once.
    auto is_it = [loop](const Held& held) { return held.get() == loop; };
    auto slot = std::find_if(slots_.begin(), slots_.end(), is_it);
    if (slot != slots_.end() && loop->peak_holds <= kMaxHoldsOfAnIdleLoop) {
      Park(std::move(*slot));
    } else if (slot != slots_.end()) {
      Retire(std::move(*slot));
    } else {
      auto accepting = std::find_if(accepting_.begin(), accepting_.end(), is_it);
      Retire(std::move(*accepting));
      accepting_.erase(accepting);
    }
  }

  std::size_t size() const { return slots_.size(); }

  std::size_t Holds() {
    std::lock_guard lock(mutex_);
    std::size_t holds = 0;
    for (const auto& slot : slots_)
      if (slot) holds += slot->holds;
    return holds;
  }

  std::size_t Live() {
    std::lock_guard lock(mutex_);
    return LiveLocked();
  }

  std::size_t Starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  std::chrono::milliseconds SetIdleGrace(std::chrono::milliseconds grace) {
    std::chrono::milliseconds former;
    {
      std::lock_guard lock(mutex_);
      former = std::exchange(idle_grace_, grace);
    }
    changed_.notify_all();
    return former;
  }

  bool AwaitNone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return LiveLocked() == 0; });
  }

  void PassEvery() {
    std::vector<std::future<void>> passed;
    {
      std::lock_guard lock(mutex_);
      auto pass = [&passed](Loop& loop) {
        // The calling loop has finished what it was running: this very call.
        if (loop.finished || loop.thread.get_id() == std::this_thread::get_id()) return;
        // A loop that stops before it runs the mark destroys it with its context: the wait ends too.
        auto reached = std::make_shared<std::promise<void>>();
        passed.push_back(reached->get_future());
        asio::post(loop.context, [reached] { reached->set_value(); });
      };
      for (auto& slot : slots_)
        if (slot) pass(*slot);
      for (auto& loop : parked_) pass(*loop);
      for (auto& loop : retired_) pass(*loop);
      for (auto& loop : accepting_) pass(*loop);
    }
    for (auto& mark : passed) mark.wait();
  }

 private:
  using Held = std::unique_ptr<Loop>;

  std::size_t LiveLocked() const {
    return retired_.size() + parked_.size() +
           static_cast<std::size_t>(
               std::count_if(slots_.begin(), slots_.end(), [](const Held& slot) { return slot != nullptr; }));
  }

  Held Start() {
    auto loop = std::make_unique<Loop>();
    loop->guard.emplace(loop->context.get_executor());
    loop->thread = std::thread([this, raw = loop.get()] {
      raw->context.run();
      {
        std::lock_guard lock(mutex_);
        raw->finished = true;
      }
      changed_.notify_all();
    });
    ++starts_;
    return loop;
  }

  // The loop that waited idle the shortest time, or a fresh one.
  Held Unpark() {
    if (parked_.empty()) return Start();
    Held loop = std::move(parked_.back());
    parked_.pop_back();
    return loop;
  }

  void Park(Held loop) {
    loop->idle_since = Clock::now();
    loop->peak_holds = 0;
    parked_.push_back(std::move(loop));
    if (parked_.size() > kMaxParkedLoops) {
      Retire(std::move(parked_.front()));
      parked_.erase(parked_.begin());
    }
    WakeReaper();
  }

  // Its thread ends once its last work has.
  void Retire(Held loop) {
    loop->guard.reset();
    retired_.push_back(std::move(loop));
    WakeReaper();
  }

  void WakeReaper() {
    if (reaping_) {
      changed_.notify_all();
      return;
    }
    reaping_ = true;
    std::thread([this] { Reap(); }).detach();
  }

  // Retires the loops that have waited idle for the whole grace; parked_ is in the order they
  // were parked.
  void RetireExpired() {
    const auto now = Clock::now();
    while (!parked_.empty() && parked_.front()->idle_since + idle_grace_ <= now) {
      Retire(std::move(parked_.front()));
      parked_.erase(parked_.begin());
    }
  }

  // Retires idle loops once their grace has passed, gives back retired loops whose threads have
  // ended and then the memory they held; ends when no loop is idle or retired.
  void Reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
      RetireExpired();
      auto still_running = std::stable_partition(retired_.begin(), retired_.end(), [](const Held& l) { return !l->finished; });
      if (still_running != retired_.end()) {
        std::vector<Held> ended;
        std::move(still_running, retired_.end(), std::back_inserter(ended));
        retired_.erase(still_running, retired_.end());
        lock.unlock();
        for (auto& loop : ended) loop->thread.join();
        // Destroying a context frees its reactor's per-descriptor states; the ended threads have
        // freed their caches: only now is there whole free memory to give back.
        ended.clear();
        ReleaseIdleMemory();
        lock.lock();
        changed_.notify_all();
        continue;
      }
      if (retired_.empty() && parked_.empty()) {
        reaping_ = false;
        return;
      }
      if (parked_.empty()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, parked_.front()->idle_since + idle_grace_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> slots_;  // empty: no loop there now
  std::vector<Held> parked_;  // idle, waiting for a connection, longest idle first
  std::vector<Held> retired_;
  std::vector<Held> accepting_;  // held by their servers
  std::size_t next_ = 0;
  std::size_t starts_ = 0;
  std::chrono::milliseconds idle_grace_ = kDefaultIdleGrace;
  bool reaping_ = false;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: connections may still end during exit
  return *registry;
}

}  // namespace

ConnectionLoop::ConnectionLoop(ConnectionLoop&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), executor_(std::move(other.executor_)) {}

ConnectionLoop& ConnectionLoop::operator=(ConnectionLoop&& other) noexcept {
  if (this != &other) {
    Release();
    loop_ = std::exchange(other.loop_, nullptr);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

ConnectionLoop::~ConnectionLoop() { Release(); }

void ConnectionLoop::Release() {
  if (loop_) TheRegistry().Release(std::exchange(loop_, nullptr));
  executor_ = {};
}

ConnectionLoop TakeConnectionLoop() {
  asio::any_io_executor executor;
  Loop* loop = TheRegistry().Take(executor);
  return ConnectionLoop(loop, std::move(executor));
}

ConnectionLoop TakeAcceptingLoop() {
  asio::any_io_executor executor;
  Loop* loop = TheRegistry().TakeAccepting(executor);
  return ConnectionLoop(loop, std::move(executor));
}

std::size_t ConnectionLoopCount() { return TheRegistry().size(); }
std::size_t ConnectionLoopHolds() { return TheRegistry().Holds(); }
std::size_t LiveConnectionLoops() { return TheRegistry().Live(); }
std::size_t ConnectionLoopStarts() { return TheRegistry().Starts(); }
std::chrono::milliseconds SetIdleConnectionLoopGrace(std::chrono::milliseconds grace) {
  return TheRegistry().SetIdleGrace(grace);
}
bool AwaitNoConnectionLoops(std::chrono::milliseconds limit) { return TheRegistry().AwaitNone(limit); }

void PassEveryConnectionLoop() { TheRegistry().PassEvery(); }

#ifdef _WIN32
// The Windows heap gives freed pages back by itself.
void ReleaseIdleMemory() {}
#else
void ReleaseIdleMemory() { ::malloc_trim(0); }
#endif

}  // namespace ombrix::transport
