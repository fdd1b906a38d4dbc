// Pools start their workers as work arrives, never more than their most, and let idle ones go.

#include "kernel/runtime/dispatcher.h"
#if defined(__linux__)
#include "kernel/runtime/tests/thread_stacks.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;

// Yields until `done` holds; false when it did not within a generous bound (a failure, not a wait).
template <class F>
bool Eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

#if defined(__linux__)  // read from the process's mappings
TEST(PoolTest, AWorkersStackIsGivenBackOnceTheWorkerHasEnded) {
  using testing::AwaitUnmapped;
  using testing::StackBounds;
  using testing::StillMapped;
  using testing::ThisThreadsStack;
  // A stack that the C library kept for its next thread would stay mapped, its top pages resident.
  struct Case {
    const char* how;
    std::chrono::milliseconds retire_after;
    std::function<void(DispatcherPtr&)> end_the_workers;
  };
  const Case cases[] = {
      {"retired", 20ms, [](DispatcherPtr& pool) { ASSERT_TRUE(Eventually([&] { return LiveWorkersOf(*pool) == 0; })); }},
      {"joined with the pool", std::chrono::hours(1), [](DispatcherPtr& pool) { pool.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    DispatcherPtr pool = MakeThreadPool(2, "stack-pool", c.retire_after);
    std::promise<StackBounds> stack;
    pool->Dispatch([&] { stack.set_value(ThisThreadsStack()); });
    const StackBounds bounds = stack.get_future().get();
    ASSERT_TRUE(StillMapped(bounds)) << "the bounds read are not a mapping of their own";
    c.end_the_workers(pool);
    EXPECT_TRUE(AwaitUnmapped(bounds)) << "the ended worker's stack stays mapped";
  }
}
#endif

TEST(PoolTest, StartsNoWorkerBeforeWorkArrives) {
  const DispatcherPtr pool = MakeThreadPool(4, "lazy-pool");
  EXPECT_EQ(LiveWorkersOf(*pool), 0u);
  std::promise<void> ran;
  pool->Dispatch([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(LiveWorkersOf(*pool), 1u);
}

TEST(PoolTest, GrowsToItsMostWhileWorkBlocksAndNoFurther) {
  constexpr int kMost = 4;
  constexpr int kWork = 7;
  const DispatcherPtr pool = MakeThreadPool(kMost, "growing-pool");
  std::latch release(1);
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kWork; ++i) {
    pool->Dispatch([&] {
      ++running;
      release.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == kMost; }));
  EXPECT_EQ(LiveWorkersOf(*pool), static_cast<size_t>(kMost));
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return finished.load() == kWork; }));
  EXPECT_EQ(running.load(), kWork);
  EXPECT_EQ(LiveWorkersOf(*pool), static_cast<size_t>(kMost));
}

TEST(PoolTest, IdleWorkersRetireAndWorkAfterwardsStartsAnother) {
  const DispatcherPtr pool = MakeThreadPool(3, "retiring-pool", 20ms);
  std::latch all_started(3);
  std::latch release(1);
  for (int i = 0; i < 3; ++i) {
    pool->Dispatch([&] {
      all_started.count_down();
      release.wait();
    });
  }
  all_started.wait();
  EXPECT_EQ(LiveWorkersOf(*pool), 3u);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return LiveWorkersOf(*pool) == 0; })) << "idle workers stay";

  std::promise<std::thread::id> ran;
  pool->Dispatch([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(PoolTest, EachGenerationOfWorkersAfterTheLastRetiredRunsSideBySide) {
  // Every generation needs both workers at once (each piece waits for the other), so a worker that
  // is taken for one that has ended, or a thread that does not start, leaves a piece waiting for ever.
  constexpr int kWorkers = 3;
  const DispatcherPtr pool = MakeThreadPool(kWorkers, "generations-pool", 20ms);
  for (int generation = 0; generation < 4; ++generation) {
    std::latch together(kWorkers);
    std::atomic<int> finished{0};
    for (int i = 0; i < kWorkers; ++i) {
      pool->Dispatch([&] {
        together.arrive_and_wait();
        ++finished;  // the piece's last use of the latch is behind it
      });
    }
    ASSERT_TRUE(Eventually([&] { return finished.load() == kWorkers; })) << "generation " << generation;
    ASSERT_TRUE(Eventually([&] { return LiveWorkersOf(*pool) == 0; })) << "generation " << generation;
  }
}

TEST(PoolTest, ThePoolsEndRunsWhatIsQueuedAfterItsWorkersRetired) {
  DispatcherPtr pool = MakeThreadPool(2, "ending-pool", 20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) pool->Dispatch([&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return LiveWorkersOf(*pool) == 0; }));
  for (int i = 0; i < 50; ++i) pool->Dispatch([&] { ++ran; });
  pool.reset();  // joined as it goes: every queued piece has run
  EXPECT_EQ(ran.load(), 100);
}

TEST(PoolTest, OneWorkerRunsWorkInQueueOrderAcrossEveryBacklog) {
  // The single worker is held while a backlog builds, from wherever the queue's oldest piece is;
  // the backlogs, long and short, leave the queue's start at many places and outgrow its room twice.
  const DispatcherPtr pool = MakeThreadPool(1, "ordered-pool");
  std::vector<int> order;  // written by the one worker only
  int next = 0;
  for (const int backlog : {3, 50, 7, 130, 1, 300, 5}) {
    std::promise<void> held;
    std::promise<void> release;
    pool->Dispatch([&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    for (int i = 0; i < backlog; ++i) pool->Dispatch([&order, value = next++] { order.push_back(value); });
    std::promise<void> drained;
    pool->Dispatch([&] { drained.set_value(); });
    release.set_value();
    drained.get_future().wait();
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(next));
  for (int i = 0; i < next; ++i) ASSERT_EQ(order[i], i) << "at " << i;
}

TEST(PoolTest, StartsAWorkerForWorkThatWaitsOnWorkQueuedAfterIt) {
  // Each piece waits for the one queued after it, so only a worker per piece lets them all end.
  constexpr int kChain = 6;
  const DispatcherPtr pool = MakeThreadPool(kChain + 1, "chained-pool");
  std::vector<std::promise<void>> done(kChain + 1);
  for (int i = 0; i < kChain; ++i) {
    pool->Dispatch([&, i] {
      done[i + 1].get_future().wait();
      done[i].set_value();
    });
  }
  pool->Dispatch([&] { done[kChain].set_value(); });
  EXPECT_EQ(done[0].get_future().wait_for(60s), std::future_status::ready);
}

TEST(PoolTest, SteadyLightWorkKeepsFewWorkersAndLetsTheOthersRetire) {
  // The blocking pool parks idle workers at once, so each piece wakes a parked one. Woken in the
  // order they parked, every worker would get work within its retirement period and none would end.
  const DispatcherPtr pool = dispatchers::Blocking();
  constexpr int kStarted = 4;
  std::latch all_started(kStarted);
  std::latch release(1);
  for (int i = 0; i < kStarted; ++i) {
    pool->Dispatch([&] {
      all_started.count_down();
      release.wait();
    });
  }
  all_started.wait();
  ASSERT_GE(LiveWorkersOf(*pool), static_cast<size_t>(kStarted));
  release.count_down();
  ASSERT_TRUE(Eventually([&] {
    std::promise<void> ran;
    pool->Dispatch([&] { ran.set_value(); });
    ran.get_future().wait();
    return LiveWorkersOf(*pool) < static_cast<size_t>(kStarted);
  })) << LiveWorkersOf(*pool) << " workers stay warm under one piece at a time";
}

TEST(PoolTest, TheProcessPoolsStartOnlyWhatTheirWorkNeeds) {
  // The blocking pool may hold up to 64 threads; one piece of work starts one, not all of them.
  std::promise<void> ran;
  dispatchers::Blocking()->Dispatch([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_GE(LiveWorkersOf(*dispatchers::Blocking()), 1u);
  EXPECT_LT(LiveWorkersOf(*dispatchers::Blocking()), 64u);
}

}  // namespace
}  // namespace quill::runtime
