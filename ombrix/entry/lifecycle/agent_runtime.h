#pragma once
// The agent's runtime.
//
// Design. The agent runs on Boost.Asio directly, the reactor beneath the project's runtime, because its
// transports and service are Asio coroutines (boost::asio::awaitable):
//  - Main thread: runs only the main task, on an io_context of its own (BlockOn). What the main task
//    awaits completes there; nothing else is scheduled on it.
//  - Workers: one io_context served by one thread per CPU available to the process (affinity mask and
//    control-group quota both count, at least one). Every task the main task spawns, and every task
//    those spawn (connections, calls, watchers, timers), runs here: Spawn(), or co_spawn on workers().
//  - Blocking pool: up to 512 threads, started when blocking work arrives, ending after 10 s idle;
//    RunBlocking() runs a blocking call there and resumes the caller on its own executor.
//  - Child reaping: the process executor builds a second runtime of the same kind (its own
//    AgentRuntime) on its first spawn; it lives until the process ends and is never shut down.
//  - Tasks are cancelled by dropping them: SpawnCancellable() gives a TaskHandle, and releasing the
//    handle (or Cancel()) stops the task at its next suspension point, silently. Tasks started with
//    Spawn() are detached and run to their end.
//  - Channels: bounded queues are BoundedQueue (bounded_queue.h, over the wake-ups of signals.h): an
//    Asio channel cannot fail the senders that wait for room when its receiver goes without racing a
//    sender that starts waiting meanwhile. One-shot channels are asio::experimental::concurrent_channel
//    of capacity 1 used once; the broadcast and watch cells that every part of a serving agent waits on
//    are versioned states whose waiters are woken on each change (the shutting-down signal).
//  - Task-local values: Asio coroutines carry no context of their own; the one value that must follow a
//    task across threads, the current log span, rides on the task's executor (span_executor.h): Spawn()
//    and SpawnCancellable() start a task inside the span current where they are called, re-entered on
//    every resumption.
//  - Failures: an exception that leaves a spawned task or any thread is an internal failure: its report
//    goes to standard error and the process ends with status 101 (PanicOnFailure, and the terminate
//    handler of process_exit.h). Nothing is turned into a failed result another task could observe.
//  - Shutdown: when the main task completes, the workers stop, tasks still pending are dropped without
//    running further, and the entry waits for the worker and blocking-pool threads to end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "ombrix/entry/lifecycle/span_executor.h"

namespace ombrix::lifecycle {

// The CPUs available to the process: the affinity mask, lowered by a control-group CPU quota; >= 1.
size_t AvailableParallelism();

// A pool of up to `max_threads` threads for blocking calls, grown on demand.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  // Once the pool stops, `work` is destroyed unrun.
  void Submit(std::function<void()> work);
  // Refuses new work, drops (destroys unrun) what is queued and waits until every thread, including
  // one inside a blocking call, has ended.
  void Shutdown();
  size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The completion of a spawned task: a failure ends the process as an internal failure.
void PanicOnFailure(std::exception_ptr failure);

class AgentRuntime {
 public:
  // Throws quill::util::Error "Failed building the Runtime: <cause>" when a thread cannot start.
  explicit AgentRuntime(size_t workers = AvailableParallelism());
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // The process's agent runtime (the entry's); set while it exists.
  static AgentRuntime& Current();
  // The process's agent runtime, or none outside one.
  static AgentRuntime* Running();

  boost::asio::any_io_executor workers();
  BlockingPool& blocking_pool() { return blocking_; }
  size_t worker_count() const { return threads_.size(); }

  // Runs `main_task` on the calling thread until it completes. A failure of it is an internal failure.
  void BlockOn(boost::asio::awaitable<void> main_task);
  // Stops the workers, drops what is pending and waits for every thread of the runtime to end.
  void Shutdown();

 private:
  // The main task's context outlives the workers: a worker may still release its hold on it (the
  // completion of work the main task awaited) after the main task has ended.
  boost::asio::io_context main_{1};
  boost::asio::io_context workers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  bool shut_down_ = false;
};

// A spawned task that is cancelled when its handle is released or Cancel() is called. Cancellation
// is not a failure: the task ends without a report.
class TaskHandle {
 public:
  TaskHandle() = default;
  ~TaskHandle() { Cancel(); }
  TaskHandle(TaskHandle&&) = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      Cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // Requests cancellation; the task stops at its next suspension point. A finished task is unaffected.
  void Cancel();
  // Lets the task run on by itself: releasing the handle no longer cancels it.
  void Detach() { state_.reset(); }
  bool finished() const;

 private:
  struct State;
  friend TaskHandle SpawnCancellable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  std::shared_ptr<State> state_;
};

// Starts `task` on a strand of `executor`, inside the span current here; a failure other than its
// cancellation ends the process.
TaskHandle SpawnCancellable(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

// Starts `task` on the workers of the current runtime, inside the span current here; its failure ends
// the process (status 101).
void Spawn(boost::asio::awaitable<void> task);

// Runs `call` on the blocking pool of the current runtime and resumes the caller on its executor with
// the result (or the exception `call` threw).
template <class Call>
auto RunBlocking(Call call) -> boost::asio::awaitable<std::invoke_result_t<Call>> {
  using Result = std::invoke_result_t<Call>;
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  auto outcome = std::make_shared<std::pair<std::optional<Stored>, std::exception_ptr>>();
  // A named initiation: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto initiation = [&call, outcome](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto guard = std::make_shared<boost::asio::executor_work_guard<decltype(executor)>>(executor);
    auto work = [call = std::move(call), outcome, shared, guard]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          call();
          outcome->first.emplace();
        } else {
          outcome->first.emplace(call());
        }
      } catch (...) {
        outcome->second = std::current_exception();
      }
      boost::asio::dispatch(guard->get_executor(), [shared, guard]() mutable { (*shared)(); });
    };
    auto boxed = std::make_shared<decltype(work)>(std::move(work));
    AgentRuntime::Current().blocking_pool().Submit([boxed] { (*boxed)(); });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                    boost::asio::use_awaitable);
  if (outcome->second) std::rethrow_exception(outcome->second);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->first);
}

}  // namespace ombrix::lifecycle
