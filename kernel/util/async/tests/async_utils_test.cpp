/*
 * Checks how outcomes become results, how stream values merge while a collector is busy, how a job
 * is ended after the block that uses it, and how Resource passes a value from producer to body.
 * The asynchronous cases run through RunTest, where long waits such as an hour pass in virtual
 * time. Order across coroutines is checked through a shared Log, to which the coroutines of a case
 * append as they proceed. Captured locals are declared before RunTest is called, so they outlive
 * the coroutines that refer to them.
 */
#include "kernel/util/async/async_utils.h"
#include "kernel/util/async/resource.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quill::util::async {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using runtime::Delay;
using runtime::Scope;
using runtime::Task;

// Blocks until the body has ended and hands back its value; an exception leaves the call too,
// which the EXPECT_THROW cases rely on. Each call creates its own test dispatcher, so no virtual
// time carries over between calls.
template <class F>
auto RunTest(F&& body) {
  return runtime::RunBlocking(std::forward<F>(body), Context(runtime::TestDispatcher::Create()));
}

// Add takes no lock, so coroutines that share one Log must not run in parallel.
class Log {
 public:
  void Add(std::string e) { events.push_back(std::move(e)); }
  std::vector<std::string> events;
};

TEST(CatchingTest, OutcomesBecomeResultsButCancellationPasses) {
  auto five = RunTest([]() -> Task<Result<int>> {
    co_return co_await AsyncUtilsFuncs::Catching([]() -> Task<int> { co_return 5; });
  });
  ASSERT_TRUE(five.IsSuccess());
  EXPECT_EQ(five.Value(), 5);

  // Made outside the coroutine so that the pointer can be compared afterwards: two exception_ptr
  // values are equal only if they refer to the same exception object.
  const auto error = std::make_exception_ptr(IllegalArgumentException("bad"));
  auto failed = RunTest([&]() -> Task<Result<int>> {
    co_return co_await AsyncUtilsFuncs::Catching([&]() -> Task<int> {
      std::rethrow_exception(error);
      // Not reached, but a co_return makes the lambda a coroutine. Without it the exception would
      // leave the call itself instead of the awaited task.
      co_return 0;
    });
  });
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(failed.Failure(), error);  // that very error

  // The 1 ms timeout fires long before the 1 h delay ends. Its exception is a kind of
  // cancellation, so it has to leave Catching instead of turning into a failed Result.
  EXPECT_THROW(RunTest([]() -> Task<void> {
                 co_await AsyncUtilsFuncs::Catching([]() -> Task<void> {
                   co_await runtime::WithTimeout(1ms, []() -> Task<void> { co_await Delay(1h); });
                 });
               }),
               runtime::TimeoutCancellationException);
}

TEST(CatchingTest, FailedChildBecomesTheFailureAfterSiblingsAreCancelled) {
  Log log;
  auto result = RunTest([&]() -> Task<Result<void>> {
    co_return co_await AsyncUtilsFuncs::Catching([&](Scope scope) -> Task<void> {
      scope.Launch([&]() -> Task<void> {
        try {
          co_await Delay(1h);
        } catch (const runtime::CancellationException&) {
          log.Add("sibling cancelled");
          throw;
        }
      });
      scope.Launch([]() -> Task<void> {
        co_await Delay(1ms);
        throw IllegalStateException("child");
      });
      // The block itself ends normally at once, so the failure can only come from the second
      // child, 1 ms later. The sibling's log entry shows that it was cancelled instead of sleeping
      // out its hour.
      co_return;
    });
  });
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(MessageOf(result.Failure()), "child");
  EXPECT_EQ(log.events, std::vector<std::string>{"sibling cancelled"});
}

// Emits each value after `gap` of virtual time.
runtime::Flow<int> Paced(std::vector<int> values, runtime::Duration gap) {
  // Captured by value, because the flow is collected after Paced has returned.
  return runtime::MakeFlow<int>([values, gap](runtime::FlowCollector<int>& out) -> Task<void> {
    for (int v : values) {
      // With a zero gap the delay is skipped altogether, so the values are emitted back to back.
      if (gap > runtime::Duration::zero()) co_await Delay(gap);
      co_await out.Emit(v);
    }
  });
}

TEST(ConflateReduceTest, BufferedInputsArriveAsOneSum) {
  int reductions = 0;
  auto got = RunTest([&]() -> Task<std::vector<int>> {
    auto upstream = Paced({1, 2, 3, 4}, runtime::Duration::zero());
    co_return co_await StreamExtFuncs::ConflateReduce(upstream, [&](int a, int b) {
      ++reductions;
      return a + b;
    }).ToList();
  });
  EXPECT_EQ(got, std::vector<int>{10});
  // Joining four values into one takes three calls, whatever the grouping, and 1+2+3+4 gives the
  // 10 above.
  EXPECT_EQ(reductions, 3);
}

TEST(ConflateReduceTest, ChannelBackedStreamIsReadInPlaceAndCancelledAtTheEnd) {
  auto got = RunTest([&]() -> Task<std::vector<int>> {
    runtime::Channel<int> source(runtime::kUnlimited);
    for (int i = 1; i <= 100; ++i) source.TrySend(i);  // more than a default buffer holds
    source.Close();
    auto upstream = runtime::ConsumeAsFlow(source);
    auto all = co_await StreamExtFuncs::ConflateReduce(upstream, [](int a, int b) { return a + b; }).ToList();
    // Appends a flag to the collected values: 1 if the source refuses a send as closed and holds
    // nothing more, otherwise 0.
    all.push_back(source.TrySend(0).IsClosed() && source.IsEmpty() ? 1 : 0);
    co_return all;
  });
  // The sum of 1 to 100 is 100*101/2 = 5050; the 1 after it is the flag.
  EXPECT_EQ(got, (std::vector<int>{5050, 1}));
}

TEST(ConflateReduceTest, SlowProducerPassesValuesUnchangedWithoutReducing) {
  int reductions = 0;
  auto got = RunTest([&]() -> Task<std::vector<int>> {
    // ToList does no waiting of its own between values, so each is taken before the next arrives 1
    // ms later and there is nothing to merge.
    auto upstream = Paced({1, 2, 3, 4}, 1ms);
    co_return co_await StreamExtFuncs::ConflateReduce(upstream, [&](int a, int b) {
      ++reductions;
      return a + b;
    }).ToList();
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(reductions, 0);
}

TEST(ConflateReduceTest, SlowCollectorGetsRunsOfConsecutiveInputsInOrder) {
  auto got = RunTest([&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    auto upstream = Paced({1, 2, 3, 4, 5, 6}, 1ms);
    // This reduction depends on order, so a swap would show: 2 then 3 gives 23, while 3 then 2
    // gives 32.
    co_await StreamExtFuncs::ConflateReduce(upstream, [](int a, int b) { return a * 10 + b; })
        .Collect([&](int v) -> Task<void> {
          out.push_back(v);
          // Waiting 3.5 ms per value while an input arrives every 1 ms makes several inputs pile
          // up during each wait.
          co_await Delay(3500us);
        });
    co_return out;
  });
  // Each delivered value concatenates a run of consecutive inputs; together they give 1..6 in order.
  std::string digits;
  for (int v : got) digits += std::to_string(v);
  EXPECT_EQ(digits, "123456");
  // The two bounds rule out a single merged total and six unmerged values; a result such as 1,
  // 234, 56 passes.
  EXPECT_GT(got.size(), 1u);
  EXPECT_LT(got.size(), 6u);
}

TEST(ConflateReduceTest, EmptyAndFailingStreams) {
  int collected = 0;
  RunTest([&]() -> Task<void> {
    auto empty = runtime::FlowOf<int>({});
    co_await StreamExtFuncs::ConflateReduce(empty, [](int a, int b) { return a + b; })
        .Collect([&](int) { ++collected; });
  });
  EXPECT_EQ(collected, 0);
  // Fails after a value has already been emitted, so the error must reach the collector even when
  // the stream was not empty.
  auto failing = runtime::MakeFlow<int>([](runtime::FlowCollector<int>& out) -> Task<void> {
    co_await out.Emit(1);
    throw IllegalStateException("upstream failed");
  });
  EXPECT_THROW(RunTest([&]() -> Task<void> {
                 co_await StreamExtFuncs::ConflateReduce(failing, [](int a, int b) { return a + b; }).ToList();
               }),
               IllegalStateException);
}

TEST(JobUseTest, CancelsAndAwaitsTheTaskAfterTheBlockInEveryCase) {
  Log log;
  const int value = RunTest([&](Scope scope) -> Task<int> {
    auto job = scope.Launch([&]() -> Task<void> {
      try {
        co_await Delay(1h);
      } catch (const runtime::CancellationException&) {
        log.Add("task cancelled");
      }
      // The job is already cancelled here, so without NonCancellable the delay would throw and
      // "task done" would not be logged.
      co_await runtime::WithContext(runtime::NonCancellable(), [&]() -> Task<void> {
        co_await Delay(1ms);
        log.Add("task done");
      });
    });
    const int v = co_await JobExtFuncs::Use(job, [&](Scope, runtime::JobPtr) -> Task<int> {
      log.Add("block");
      co_return 3;
    });
    log.Add(job->IsCompleted() ? "completed before return" : "still running");
    co_return v;
  });
  EXPECT_EQ(value, 3);
  EXPECT_EQ(log.events, (std::vector<std::string>{"block", "task cancelled", "task done", "completed before return"}));

  bool completed_when_thrown = false;
  EXPECT_THROW(RunTest([&](Scope scope) -> Task<void> {
                 auto job = scope.Launch([]() -> Task<void> { co_await Delay(1h); });
                 try {
                   co_await JobExtFuncs::Use(job, [](Scope, runtime::JobPtr) -> Task<void> {
                     throw IllegalArgumentException("block failed");
                     co_return;
                   });
                 } catch (const IllegalArgumentException&) {
                   // Sampled at the moment the failure leaves Use. After RunTest has returned it
                   // would prove nothing, since the scope waits for its children anyway.
                   completed_when_thrown = job->IsCompleted();
                   throw;
                 }
               }),
               IllegalArgumentException);
  EXPECT_TRUE(completed_when_thrown);
}

// The producer keeps a reference to the log, so the log must outlive the resource. With emit_twice
// it calls emit again after the first call has returned, that is, once the body is done.
Resource<std::string> LoggedResource(Log& log, bool emit_twice = false) {
  return ResourceFuncs::MakeResource<std::string>([&log, emit_twice](Scope, Emitter<std::string> emit) -> Task<Proof> {
    log.Add("acquire");
    std::exception_ptr failure;
    Proof proof;
    try {
      proof = co_await emit("value");
      if (emit_twice) co_await emit("again");
    } catch (...) {
      // The failure is kept and rethrown later because co_await is not allowed inside a catch
      // handler, and the clean-up below has to wait.
      failure = std::current_exception();
      log.Add("emit threw " + MessageOf(failure));
    }
    co_await Delay(1ms);  // clean-up that waits
    log.Add("released");
    if (failure) std::rethrow_exception(failure);
    co_return proof;
  });
}

TEST(ResourceTest, BodySeesTheValueAndCleanUpRunsAfterItUncancelled) {
  Log log;
  const std::string got = RunTest([&]() -> Task<std::string> {
    std::string result = co_await LoggedResource(log).Use([&](Scope, std::string& value) -> Task<std::string> {
      log.Add("body " + value);
      co_await Delay(1ms);
      co_return value + "!";
    });
    log.Add("use returned");
    co_return result;
  });
  EXPECT_EQ(got, "value!");
  // "released" comes before "use returned" although the clean-up waits 1 ms, so Use returns only
  // after the producer has ended.
  EXPECT_EQ(log.events, (std::vector<std::string>{"acquire", "body value", "released", "use returned"}));
}

TEST(ResourceTest, ProducerThatNeverEmitsOrFailsBeforeEmitting) {
  // The producer ends without a cause and without a value; its completion handler then fails the
  // cell with the error checked below, which ends the wait for a value.
  auto silent = ResourceFuncs::MakeResource<int>([](Scope, Emitter<int>) -> Task<Proof> { co_return Proof{}; });
  bool body_called = false;
  try {
    RunTest([&]() -> Task<void> {
      co_await silent.Use([&](Scope, int&) -> Task<void> {
        body_called = true;
        co_return;
      });
    });
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Resource didn't emit");
  }
  // This producer ends with a cause, so that exception is passed on in place of "Resource didn't
  // emit".
  auto failing = ResourceFuncs::MakeResource<int>([](Scope, Emitter<int>) -> Task<Proof> {
    throw IllegalStateException("cannot acquire");
    co_return Proof{};
  });
  EXPECT_THROW(RunTest([&]() -> Task<void> {
                 co_await failing.Use([&](Scope, int&) -> Task<void> {
                   body_called = true;
                   co_return;
                 });
               }),
               IllegalStateException);
  // The flag is shared by both cases and not reset, so this covers the two of them.
  EXPECT_FALSE(body_called);
}

TEST(ResourceTest, SecondEmitFailsWithDoubleEmission) {
  Log log;
  std::string body_value;
  EXPECT_THROW(RunTest([&]() -> Task<void> {
                 co_await LoggedResource(log, true).Use([&](Scope, std::string& value) -> Task<void> {
                   body_value = value;
                   co_return;
                 });
               }),
               IllegalStateException);
  EXPECT_EQ(body_value, "value");
  // The second emit finds the cell already completed and throws. The body had finished normally by
  // then, so the failure reaches the caller through the producer, whose clean-up still runs first.
  EXPECT_EQ(log.events, (std::vector<std::string>{"acquire", "emit threw Double emission", "released"}));
}

TEST(ResourceTest, BodyFailureCancelsTheProducersScopeAndIsWhatUseThrows) {
  Log log;
  std::exception_ptr thrown;
  std::exception_ptr producer_saw;
  auto resource = ResourceFuncs::MakeResource<int>([&](Scope, Emitter<int> emit) -> Task<Proof> {
    try {
      co_await emit(1);
      // Use completes shutdown before it rethrows the body's failure, so emit stops waiting and
      // restores the forwarding of cancellation. The failed scope then cancels the producer,
      // either in emit's last check or in this delay.
      co_await Delay(1h);  // clean-up that waits: interrupted
    } catch (...) {
      producer_saw = std::current_exception();
    }
    co_return Proof{};
  });
  RunTest([&]() -> Task<void> {
    try {
      co_await resource.Use([](Scope, int&) -> Task<void> {
        throw IllegalArgumentException("body failed");
        co_return;
      });
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // The producer swallows its cancellation and returns a proof, yet the caller still gets the
  // body's own error.
  EXPECT_EQ(MessageOf(thrown), "body failed");
  ASSERT_TRUE(producer_saw);
  EXPECT_TRUE(runtime::IsCancellation(producer_saw));
  // This is the message given by RegisterForwarding, which shows that the cancellation came by way
  // of the canary.
  EXPECT_EQ(MessageOf(producer_saw), "Propagating exception from parent");
}

TEST(ResourceTest, CancellingTheCallerWhileAcquiringNeverCallsBody) {
  bool body_called = false;
  bool producer_cancelled = false;
  auto slow = ResourceFuncs::MakeResource<int>([&](Scope, Emitter<int> emit) -> Task<Proof> {
    try {
      // Runs in a non-cancellable scope but is still interrupted, because the forwarding from the
      // canary stays in place until emit disposes of it.
      co_await Delay(1h);
    } catch (const runtime::CancellationException&) {
      producer_cancelled = true;
      throw;
    }
    co_return co_await emit(1);
  });
  RunTest([&](Scope scope) -> Task<void> {
    auto user = scope.Launch([&]() -> Task<void> {
      co_await slow.Use([&](Scope, int&) -> Task<void> {
        body_called = true;
        co_return;
      });
    });
    // Lets the launched user enter Use and the producer reach its delay, so that the cancel
    // arrives before a value exists.
    co_await Delay(1ms);
    user->Cancel();
    co_await runtime::Join(user);
    EXPECT_TRUE(runtime::IsCancellation(user->CompletionCause()));
  });
  EXPECT_FALSE(body_called);
  EXPECT_TRUE(producer_cancelled);
}

TEST(ResourceTest, ProofIsOneValue) {
  EXPECT_EQ(Proof{}, Proof{});
  // Since all proofs compare equal, their hashes must be equal too, hence one constant.
  EXPECT_EQ(Proof{}.Hash(), 480713702);
  EXPECT_EQ(Proof{}.Text(), "Proof");
}

}  // namespace
}  // namespace quill::util::async
