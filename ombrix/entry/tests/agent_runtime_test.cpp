#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/process_exit.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <future>
#include <thread>

namespace ombrix::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether thread `tid` of this process sleeps (state S of /proc), as one blocked on a lock or a condition does.
bool Blocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), {});
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] == 'S';
}

// Whether thread `tid` of this process sleeps inside a write(2) call.
bool SleepsInWrite(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return Blocked(tid) && (syscall >> number) && number == SYS_write;
}

// Whether `condition` comes to hold within 20 s, polled: for state that gives no notification.
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AgentRuntime, MainTaskRunsOnTheCallingThreadAndSpawnedTasksOnWorkers) {
  AgentRuntime runtime(2);
  const auto main_thread = std::this_thread::get_id();
  std::thread::id main_task_thread, spawned_thread, resumed_thread;
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    main_task_thread = std::this_thread::get_id();
    std::promise<std::thread::id> spawned;
    // A spawned coroutine outlives the lambda's closure: it takes what it needs as parameters.
    Spawn([](std::promise<std::thread::id>& done) -> asio::awaitable<void> {
      done.set_value(std::this_thread::get_id());
      co_return;
    }(spawned));
    spawned_thread = co_await RunBlocking([&] { return spawned.get_future().get(); });
    resumed_thread = std::this_thread::get_id();
  }());
  EXPECT_EQ(main_task_thread, main_thread);
  EXPECT_NE(spawned_thread, main_thread);
  EXPECT_EQ(resumed_thread, main_thread);  // a blocking call resumes its caller where it was
  EXPECT_EQ(runtime.worker_count(), 2u);
}

TEST(AgentRuntime, RunBlockingPassesResultsAndFailures) {
  AgentRuntime runtime(1);
  int value = 0;
  std::string failure;
  runtime.BlockOn([&]() -> asio::awaitable<void> {
    value = co_await RunBlocking([] { return 41 + 1; });
    co_await RunBlocking([] {});
    try {
      co_await RunBlocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failure, "disk on fire");
}

struct Flag {
  std::atomic<bool>* destroyed;
  ~Flag() { *destroyed = true; }
};

TEST(AgentRuntime, ShutdownDropsPendingTasksWithoutRunningThemFurther) {
  std::atomic<bool> destroyed{false}, ran_on{false}, started{false};
  {
    AgentRuntime runtime(1);
    runtime.BlockOn([&]() -> asio::awaitable<void> {
      Spawn([](std::atomic<bool>& destroyed, std::atomic<bool>& started,
               std::atomic<bool>& ran_on) -> asio::awaitable<void> {
        Flag flag{&destroyed};
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        started = true;
        co_await timer.async_wait(asio::use_awaitable);
        ran_on = true;
      }(destroyed, started, ran_on));
      co_await RunBlocking([&] {
        while (!started) std::this_thread::yield();
      });
    }());
    runtime.Shutdown();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran_on);
}

TEST(BlockingPool, GrowsOnDemandAndShutdownWaitsForBlockingCalls) {
  BlockingPool pool(3, 50ms);
  std::atomic<int> running{0}, finished{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&, released] {
      ++running;
      released.wait();
      ++finished;
    });
  }
  while (running < 3) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 3u);  // never more than the limit
  // Released once this thread is blocked, that is waiting inside Shutdown (the calls hold no lock).
  const pid_t waiting_thread = ::gettid();
  std::thread releaser([&] {
    EXPECT_TRUE(Eventually([&] { return Blocked(waiting_thread); }));
    release.set_value();
  });
  pool.Shutdown();  // returns only once the calls in progress have returned
  releaser.join();
  EXPECT_GE(finished.load(), 3);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Queued work that a stop drops is destroyed, and what it holds may submit work as it goes (a
// console's close does): that submission is refused, and the stop still ends.
TEST(BlockingPool, WorkDroppedByTheStopMaySubmitAsItGoes) {
  auto pool = std::make_unique<BlockingPool>(1, 50ms);
  std::promise<void> release, running;
  pool->Submit([&, released = release.get_future().share()] {
    running.set_value();
    released.wait();
  });
  running.get_future().wait();  // the one thread is taken: what comes next is queued
  struct SubmitsWhenDestroyed {
    SubmitsWhenDestroyed(BlockingPool* pool, std::promise<void>* destroyed, std::atomic<bool>* ran)
        : pool(pool), destroyed(destroyed), ran(ran) {}
    BlockingPool* pool;
    std::promise<void>* destroyed;
    std::atomic<bool>* ran;
    ~SubmitsWhenDestroyed() {
      pool->Submit([ran = ran] { *ran = true; });
      destroyed->set_value();
    }
  };
  std::promise<void> destroyed;
  std::atomic<bool> ran{false}, later_ran{false};
  auto holder = std::make_shared<SubmitsWhenDestroyed>(pool.get(), &destroyed, &later_ran);
  pool->Submit([holder = std::move(holder), &ran] { ran = true; });
  std::thread stopper([&] { pool->Shutdown(); });
  auto gone = destroyed.get_future();
  if (gone.wait_for(60s) != std::future_status::ready) {
    // The stop is stuck on its own lock: nothing here can end it.
    stopper.detach();
    (void)pool.release();
    FAIL() << "the dropped work's submission never returned";
  }
  release.set_value();
  stopper.join();
  EXPECT_FALSE(ran) << "queued work ran after the stop";
  EXPECT_FALSE(later_ran) << "work submitted during the stop ran";
  EXPECT_EQ(pool->thread_count(), 0u);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(4, 20ms);
  std::atomic<bool> done{false};
  pool.Submit([&] { done = true; });
  while (!done) std::this_thread::yield();
  EXPECT_TRUE(Eventually([&] { return pool.thread_count() == 0; })) << "the idle thread stayed";
}

TEST(AvailableParallelism, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(AvailableParallelism(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_GE(AvailableParallelism(), 1u);
}

using AgentRuntimeDeathTest = ::testing::Test;

TEST(TaskHandle, ReleasingTheHandleCancelsTheTaskSilently) {
  AgentRuntime runtime(2);
  std::atomic<bool> ran_on{false};
  std::promise<void> waiting;
  std::shared_ptr<int> held = std::make_shared<int>(7);
  {
    TaskHandle handle = SpawnCancellable(runtime.workers(), [](std::shared_ptr<int> /*held by the frame*/, std::atomic<bool>& after,
                                                               std::promise<void>& started) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      started.set_value();
      co_await timer.async_wait(asio::use_awaitable);
      after = true;  // never: the wait is cancelled
    }(held, ran_on, waiting));
    ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(handle.finished());
  }
  EXPECT_TRUE(Eventually([&] { return held.use_count() == 1; }));  // the task's frame is gone
  EXPECT_FALSE(ran_on);
}

TEST(TaskHandle, FinishedTaskIsUnaffectedByCancel) {
  AgentRuntime runtime(1);
  std::atomic<int> runs{0};
  TaskHandle handle = SpawnCancellable(runtime.workers(), [](std::atomic<int>& count) -> asio::awaitable<void> {
    ++count;
    co_return;
  }(runs));
  EXPECT_TRUE(Eventually([&] { return handle.finished(); }));
  handle.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(AgentRuntimeDeathTest, FailureInASpawnedTaskEndsTheProcessWith101) {
  EXPECT_EXIT(
      {
        InstallExitOnPanicHook();
        AgentRuntime runtime(2);
        runtime.BlockOn([]() -> asio::awaitable<void> {
          Spawn([]() -> asio::awaitable<void> {
            throw std::runtime_error("worker blew up");
            co_return;
          }());
          asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
          co_await timer.async_wait(asio::use_awaitable);  // the healthy main task never gets here
        }());
        ExitProcess(0);
      },
      ::testing::ExitedWithCode(101), "panicked.*\n.*worker blew up");
}

TEST(AgentRuntimeDeathTest, ExceptionLeavingAThreadIsAPanic) {
  EXPECT_EXIT(
      {
        InstallExitOnPanicHook();
        std::thread([] { throw std::logic_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(101), "thread '.*' panicked:\nescaped");
}

TEST(AgentRuntimeDeathTest, TheFirstExitWins) {
  EXPECT_EXIT(
      {
        // The first exit holds the stdout lock while it flushes into a full pipe, so the second
        // call surely comes while the first is under way.
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0 || ::dup2(pipe_ends[1], STDOUT_FILENO) < 0) ::_exit(90);
        ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
        char filler[4096] = {};
        while (::write(STDOUT_FILENO, filler, sizeof filler) > 0) {
        }
        ::fcntl(STDOUT_FILENO, F_SETFL, 0);
        std::fputc('x', stdout);
        // Watched from outside: probing the stdout lock could make the first exit find it taken.
        std::atomic<pid_t> first_tid{0};
        std::thread first([&] {
          first_tid = ::gettid();
          ExitProcess(3);
        });
        if (!Eventually([&] { return first_tid != 0 && SleepsInWrite(first_tid); })) ::_exit(91);
        std::thread late([] { ExitProcess(4); });
        late.detach();
        while (::read(pipe_ends[0], filler, sizeof filler) > 0) {
        }
        first.join();
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ombrix::lifecycle
