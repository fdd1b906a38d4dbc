#pragma once
// Dispatchers decide on which thread a task's code runs. Every resumption of a task goes through
// its context's dispatcher; timers are scheduled through it too, so the test dispatcher can run
// them in virtual time.

#include "kernel/runtime/context.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill::runtime {

using Duration = std::chrono::nanoseconds;

// A timer that its owner (a wait, a time-out) makes part of its own block: a dispatcher links it
// without allocating anything for it, and holds it while it is scheduled.
class TimerNode {
 public:
  virtual ~TimerNode() = default;
  // The time is up. Runs on a thread of the dispatcher's timers; may race with StopTimer, so the owner
  // decides who wins (a suspension's claim).
  virtual void OnTimer() noexcept = 0;

 private:
  friend class Dispatcher;
  friend class TestDispatcher;
  std::optional<boost::asio::steady_timer> reactor_timer_;  // default timers (the reactor's)
  std::chrono::nanoseconds due_{};  // the test dispatcher's
};
using TimerNodePtr = std::shared_ptr<TimerNode>;

class Dispatcher : public ContextElement {
 public:
  static constexpr ContextKey kKey{"Dispatcher"};
  const ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return Name(); }

  virtual void Dispatch(std::function<void()> work) = 0;
  // Queues `work` unless the dispatcher can no longer run work (shut down, joined); false then, with
  // `work` left to the caller. Resumptions go this way, so that none is ever dropped.
  virtual bool TryDispatch(std::function<void()>& work) {
    Dispatch(std::move(work));
    return true;
  }
  // Calls timer->OnTimer() after `delay` (on some thread; it is expected to dispatch what it resumes),
  // unless stopped first. One schedule per node.
  virtual void StartTimer(Duration delay, const TimerNodePtr& timer);
  // Stops a started timer; a no-op once it has fired or been stopped.
  virtual void StopTimer(const TimerNodePtr& timer);
  virtual std::string Name() const = 0;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

// The process's I/O reactor: one io_context served by one thread, started on first use. Default
// timers and the runtime's own waits on Asio objects run here.
boost::asio::io_context& Reactor();

namespace dispatchers {
// A thread pool with up to one thread per CPU that the process may run on (at least two), for
// computation.
DispatcherPtr Default();
// A large pool for blocking calls (files, libcurl, processes), grown as calls wait.
DispatcherPtr Blocking();
// Runs work in the thread that resumes the task; nested dispatches are queued on the thread and run
// when the outer one returns, so chains of resumptions do not grow the stack.
DispatcherPtr Unconfined();
// Runs `work` as Unconfined() does, for dispatchers that run work inline on their own thread.
void RunUnconfined(std::function<void()> work);
// Joins the default and blocking pools now, in that order, as process exit does; later work on them
// is refused. For an exit handler that has to run before a library's own clean-up (OpenSSL frees the
// per-thread state of a thread that ends only until its exit handler has run).
void JoinProcessPools();
}  // namespace dispatchers

// A pool of at most `threads` threads whose idle workers spin briefly for new work before they park.
// A worker starts when work arrives and no idle one can take it, and ends after `retire_after` (ten
// seconds by default) parked without work; the default and blocking pools behave so too.
DispatcherPtr MakeThreadPool(size_t threads, std::string name);
DispatcherPtr MakeThreadPool(size_t threads, std::string name, std::chrono::milliseconds retire_after);
// The workers that a pool of MakeThreadPool (or the default or blocking pool) runs now.
size_t LiveWorkersOf(const Dispatcher& pool);

// Thread priorities on the platform scale 1 (lowest) to 10 (highest), 5 being the default.
inline constexpr int kMinThreadPriority = 1;
inline constexpr int kNormalThreadPriority = 5;
inline constexpr int kMaxThreadPriority = 10;

// One worker thread with a name and a priority, running work in queue order. Shutdown stops accepting
// work and lets the thread end when its queue is empty, without waiting for it. Join also waits until
// the thread has ended; the thread of a dispatcher that is never joined is joined by the runtime once it
// ends, and never keeps the process alive. After shutdown, Dispatch fails with IllegalStateException, and a task resumed
// here is cancelled and runs to its end on the resuming thread instead (see ResumeIn).
class SingleThreadDispatcher final : public Dispatcher {
 public:
  static std::shared_ptr<SingleThreadDispatcher> Create(std::string name, int priority = kNormalThreadPriority);
  ~SingleThreadDispatcher() override;

  void Dispatch(std::function<void()> work) override;
  bool TryDispatch(std::function<void()>& work) override;
  std::string Name() const override { return name_; }
  void Shutdown();
  bool IsShutdown() const;
  // Shuts down and blocks until the thread has run its queue and ended. Fails with IllegalState when
  // called from the dispatcher's own thread, which cannot wait for itself.
  void Join();

 private:
  struct Queue;
  SingleThreadDispatcher(std::string name, std::shared_ptr<Queue> queue, std::thread thread);
  std::string name_;
  std::shared_ptr<Queue> queue_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

// What the runtime's own threads report about themselves.
struct ThreadInfo {
  std::string name;
  int priority = kNormalThreadPriority;
  bool daemon = false;
};
ThreadInfo CurrentThreadInfo();

// A deterministic single-threaded dispatcher for tests: work is queued and run only by RunUntilIdle
// (on the calling thread), in order; timers run in virtual time that RunUntilIdle advances when
// nothing else is runnable. Work may be queued from any thread.
class TestDispatcher final : public Dispatcher {
 public:
  static std::shared_ptr<TestDispatcher> Create() { return std::shared_ptr<TestDispatcher>(new TestDispatcher()); }

  void Dispatch(std::function<void()> work) override;
  void StartTimer(Duration delay, const TimerNodePtr& timer) override;
  void StopTimer(const TimerNodePtr& timer) override;
  std::string Name() const override { return "TestDispatcher"; }

  // Runs queued work, then due timers (advancing virtual time), until nothing is left. Returns the
  // number of pieces of work run.
  size_t RunUntilIdle();
  // Runs queued work without advancing time.
  size_t RunCurrent();
  // Moves virtual time forward by `delay`, running what becomes due on the way.
  void AdvanceTimeBy(Duration delay);
  Duration Now() const;
  bool HasPendingWork() const;

 private:
  TestDispatcher() = default;
  bool RunOne();
  bool FireNextTimer(Duration limit);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::multimap<Duration, TimerNodePtr> timers_;
  Duration now_{0};
};

// The event loop of RunBlocking: work queued from any thread, run by the thread that blocks. Once
// RunUntil has returned, the loop takes no more work.
class BlockingEventLoop final : public Dispatcher {
 public:
  void Dispatch(std::function<void()> work) override;
  bool TryDispatch(std::function<void()>& work) override;
  std::string Name() const override { return "BlockingEventLoop"; }
  // Runs queued work until `done` returns true and nothing is queued (checked after each piece and on
  // every wake-up, under the loop's lock).
  void RunUntil(const std::function<bool()>& done);
  void Wake();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> queue_;
  std::vector<std::function<void()>> own_thread_queue_;  // touched by the running thread only
  bool ended_ = false;
};

// Resumes `handle` through the dispatcher of `context` (the default pool when it names none), with
// the context's thread elements applied while it runs. When that dispatcher no longer runs work, the
// task's job is cancelled and the task resumes on the calling thread (as Unconfined would), so it runs
// to its cancellation and its parents hear of its end.
void ResumeIn(const Context& context, std::coroutine_handle<> handle);
// Runs `handle` on the calling thread now, with the context's thread elements applied.
void ResumeHere(const Context& context, std::coroutine_handle<> handle);

}  // namespace quill::runtime
