/*
 * Checks flows, observable state variables and the coroutine mutex by what their coroutines did
 * and in which order. Most tests run a coroutine through RunTest, collect values or log events
 * inside it, and compare them once it has returned. In a flow, elements travel from the producer's
 * Emit through the operators to the collector, while an early stop or a cancellation travels back
 * and ends the producer at its Emit. Tests with several coroutines use short delays to let the
 * others run to their next wait, so those delays are part of the expected order.
 */
#include "kernel/runtime/flow.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/state.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::RunTest;

// Emits 1, 2, 3, ... up to `limit`, logging each emit and its clean-up.
Flow<int> Counting(EventLog& log, int limit = 100) {
  // The body runs only when the flow is collected, after Counting has returned: the limit is
  // therefore copied, while the log is held by reference and must outlive the flow.
  return MakeFlow<int>([&log, limit](FlowCollector<int>& out) -> Task<void> {
    // Its destructor logs whether the loop ran out or the producer was stopped at an Emit.
    struct CleanUp {
      EventLog& log;
      ~CleanUp() { log.Add("clean-up"); }
    } clean_up{log};
    for (int i = 1; i <= limit; ++i) {
      // Logged before the Emit, so the log shows how far the producer got even if that Emit never
      // returns.
      log.Add("emit " + std::to_string(i));
      co_await out.Emit(i);
    }
  });
}

TEST(FlowTest, OperatorsCompose) {
  EventLog log;
  auto values = RunTest([&]() -> Task<std::vector<std::string>> {
    co_return co_await Counting(log, 6)
        .Filter([](int v) { return v % 2 == 0; })
        .Map([](int v) { return std::to_string(v * 10); })
        .ToList();
  });
  // Of 1 to 6 the filter passes 2, 4 and 6, which the map turns into "20", "40" and "60".
  EXPECT_EQ(values, (std::vector<std::string>{"20", "40", "60"}));
}

TEST(FlowTest, TakeStopsTheProducerRightAfterTheLastElementAndRunsItsCleanUp) {
  EventLog log;
  auto values = RunTest([&]() -> Task<std::vector<int>> { co_return co_await Counting(log).Take(2).ToList(); });
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
  // There is no "emit 3" although the producer could go on to 100: it is stopped while emitting 2.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"emit 1", "emit 2", "clean-up"}));
}

TEST(FlowTest, FirstEndsEarlyAndFailsOnEmptyFlow) {
  EventLog log;
  // 1 and 2 fail the predicate and 3 passes, so nothing after 3 is emitted.
  EXPECT_EQ(RunTest([&]() -> Task<int> { co_return co_await Counting(log).First([](int v) { return v > 2; }); }), 3);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"emit 1", "emit 2", "emit 3", "clean-up"}));
  EXPECT_THROW(RunTest([&]() -> Task<int> {
                 const auto empty = FlowOf<int>({});
                 co_return co_await empty.First();
               }),
               quill::util::NoSuchElementException);
}

TEST(FlowTest, NestedTakesStopAtTheInnerLimit) {
  EventLog log;
  // The outer Take(2) ends the collection when Take(5) has passed only two of its five elements,
  // so the stop must get through an operator that has not reached its own limit.
  auto values = RunTest([&]() -> Task<std::vector<int>> { co_return co_await Counting(log).Take(5).Take(2).ToList(); });
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

TEST(FlowTest, FlowsAreColdAndRunPerCollection) {
  EventLog log;
  RunTest([&]() -> Task<void> {
    auto flow = Counting(log, 1);
    co_await flow.ToList();
    co_await flow.ToList();
  });
  // Two collections of one flow object run the producer twice, each with its own clean-up.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"emit 1", "clean-up", "emit 1", "clean-up"}));
}

TEST(FlowTest, ProducerFailureReachesTheCollector) {
  // The element already emitted is not returned as a partial list; the failure replaces the
  // result.
  EXPECT_THROW(RunTest([]() -> Task<void> {
                 co_await MakeFlow<int>([](FlowCollector<int>& out) -> Task<void> {
                   co_await out.Emit(1);
                   throw quill::util::IllegalStateException("upstream");
                 }).ToList();
               }),
               quill::util::IllegalStateException);
}

TEST(FlowTest, ProduceInAndConsumeAsFlowPassEveryElementAndCancelTheChannel) {
  EventLog log;
  auto values = RunTest([&](Scope scope) -> Task<std::vector<int>> {
    Channel<int> ch = Counting(log, 3).ProduceIn(scope);
    auto all = co_await ConsumeAsFlow(ch).ToList();
    // Adds the channel's closed state as a last element, which is the final 1 in the expected
    // values.
    all.push_back(ch.IsClosedForReceive() ? 1 : 0);
    co_return all;
  });
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 1}));
}

TEST(FlowTest, ProducingAChannelBackedFlowHandsOutThatChannel) {
  RunTest([&](Scope scope) -> Task<void> {
    Channel<int> ch(kUnlimited);
    const Flow<int> flow = ConsumeAsFlow(ch);
    // Compares channel identity, not contents. Once an operator such as Map is applied, the flow
    // is no longer just the channel, so the next line must get a different one.
    EXPECT_TRUE(flow.ProduceIn(scope) == ch);
    EXPECT_FALSE(flow.Map([](int v) { return v; }).ProduceIn(scope, kUnlimited) == ch);
    // Gives the mapped flow's producer, which collects from ch, an end to reach.
    ch.Close();
    co_return;
  });
}

TEST(FlowTest, CancellingAProducedChannelStopsTheProducer) {
  EventLog log;
  RunTest([&](Scope scope) -> Task<void> {
    Channel<int> ch = Counting(log).ProduceIn(scope, kRendezvous);
    co_await ConsumeAsFlow(ch).Take(1).ToList();
  });
  const auto events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "clean-up");
  // With a rendezvous channel the producer can get only slightly ahead of the one element taken.
  // The bound leaves room for that but not for a run towards 100.
  EXPECT_LT(events.size(), 5u);
}

TEST(StateVarTest, WatchersSkipIntermediateAndRepeatedValues) {
  auto seen = RunTest([](Scope scope) -> Task<std::vector<int>> {
    StateVar<int> state(0);
    std::vector<int> values;
    auto watcher = scope.Launch([&]() -> Task<void> {
      co_await state.Watch().Collect([&](int v) { values.push_back(v); });
    });
    // Lets the watcher start and collect the initial 0 before the first change.
    co_await Delay(1ms);
    state.Set(1);
    state.Set(2);  // the watcher has not run in between: 1 is skipped
    co_await Delay(1ms);
    state.Set(2);  // equal: nothing new
    state.Set(3);
    state.Set(2);  // back to the last seen value before the watcher runs: nothing new
    co_await Delay(1ms);
    state.Set(4);
    co_await Delay(1ms);
    // The watcher would otherwise go on waiting for further changes.
    watcher->Cancel();
    co_return values;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));
}

TEST(StateVarTest, WaitingForAValueWithFirst) {
  const int value = RunTest([](Scope scope) -> Task<int> {
    StateVar<int> state(0);
    // The state is captured by copy, and the copy shares its value with the one watched below.
    scope.Launch([state]() -> Task<void> {
      for (int i = 1; i <= 5; ++i) {
        co_await Delay(1ms);
        state.Set(i);
      }
    });
    // The sets are 1 ms apart, so the watcher sees each value: 1 and 2 are passed over and 3 ends
    // the wait, though the setter would go on to 5.
    co_return co_await state.Watch().First([](int v) { return v >= 3; });
  });
  EXPECT_EQ(value, 3);
}

TEST(StateVarTest, CompareAndSetAndUpdate) {
  StateVar<int> state(1);
  // The value is 1, not 2, so nothing is stored; the next call matches, stores 5, and Update
  // doubles it to 10.
  EXPECT_FALSE(state.CompareAndSet(2, 5));
  EXPECT_TRUE(state.CompareAndSet(1, 5));
  state.Update([](int v) { return v * 2; });
  EXPECT_EQ(state.Get(), 10);
}

TEST(MutexTest, WaitersGetTheLockInOrderAndCancelledWaitersDropOut) {
  EventLog log;
  RunTest([&](Scope scope) -> Task<void> {
    Mutex mutex;
    // Taken before the launches so that all three jobs have to queue behind it.
    co_await mutex.Lock();
    std::vector<JobPtr> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.push_back(scope.Launch([&, i]() -> Task<void> {
        co_await mutex.WithLock([&]() -> Task<void> {
          log.Add("holder " + std::to_string(i));
          co_await Delay(1ms);
        });
      }));
    }
    // Lets the three jobs reach the lock and queue in launch order before the middle one is
    // cancelled.
    co_await Delay(1ms);
    jobs[1]->Cancel();
    mutex.Unlock();
    for (auto& job : jobs) co_await Join(job);
    // Shows that the cancelled waiter was not handed the lock, which would have left it held for
    // good.
    log.Add(mutex.IsLocked() ? "locked" : "unlocked");
  });
  EXPECT_EQ(log.events(), (std::vector<std::string>{"holder 0", "holder 2", "unlocked"}));
}

TEST(MutexTest, UnlockingAnUnlockedMutexFails) {
  Mutex mutex;
  EXPECT_TRUE(mutex.TryLock());
  // The mutex is not reentrant: a second attempt fails even from the code that holds it.
  EXPECT_FALSE(mutex.TryLock());
  mutex.Unlock();
  EXPECT_THROW(mutex.Unlock(), quill::util::IllegalStateException);
}

}  // namespace
}  // namespace quill::runtime
