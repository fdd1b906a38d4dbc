/*
 * Tests the retry loop, the periodic worker and the duration text, the first two on a virtual
 * clock, so that hours of waiting can be checked to the exact moment. A test starts a loop through
 * Clocked, records when runs begin or what reached the handler or the log, and compares
 * afterwards. As these loops do not return normally, each test needs its own way to end them: a
 * thrown cancellation, a failing handler or a cancelled job. Where an exception is expected to
 * escape, outcome turns it into text.
 */
#include "applib/worker/worker.h"
#include "applib/logger/recording_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applib/logger/failure_text.h"
#include "applib/worker/duration_text.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using quill::runtime::CancellationException;
using quill::runtime::Context;
using quill::runtime::Duration;
using quill::runtime::RunBlocking;
using quill::runtime::Scope;
using quill::runtime::Task;
using quill::runtime::TestDispatcher;
using ::testing::ElementsAre;

using logger::RecordingLogger;

// Runs a coroutine on one test dispatcher and reads the time from the same one, so now() inside a
// body shows the waits that the code under test has made.
struct Clocked {
  std::shared_ptr<TestDispatcher> dispatcher = TestDispatcher::Create();
  Duration now() const { return dispatcher->Now(); }
  template <class F>
  auto run(F&& body) {
    return RunBlocking(std::forward<F>(body), Context(dispatcher));
  }
};

// Cancellation is caught first so that its prefix tells it from an ordinary failure. An exception
// not derived from std::exception passes through.
std::string outcome(const std::function<void()>& run) {
  try {
    run();
    return "ok";
  } catch (const CancellationException& e) {
    return std::string("cancelled: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

TEST(RetryForeverTest, RunsAgainAfterNormalEndsWithTheRulesWaits) {
  Clocked clock;
  std::vector<std::pair<int32_t, Duration>> runs;
  std::vector<int32_t> delaysAskedFor;
  const auto result = outcome([&] {
    clock.run([&]() -> Task<void> {
      co_await libraries::ex::retryForever(
          [&](int32_t attempt) {
            delaysAskedFor.push_back(attempt);
            // Waits of 1, 2 and 3 s after the first three runs put the starts at 0, 1, 3 and 6 s,
            // as the runs themselves take no virtual time.
            return Duration(attempt * 1s);
          },
          [](std::exception_ptr) { ADD_FAILURE() << "no failure expected"; },
          [&](int32_t attempt) -> Task<void> {
            runs.emplace_back(attempt, clock.now());
            if (attempt == 4) throw CancellationException("stop");  // a body's cancellation ends the loop
            co_return;
          });
    });
  });
  EXPECT_EQ(result, "cancelled: stop");
  EXPECT_THAT(runs, ElementsAre(std::pair{1, Duration(0s)}, std::pair{2, Duration(1s)}, std::pair{3, Duration(3s)},
                                std::pair{4, Duration(6s)}));
  // The fourth run ends the loop, so no delay is asked for after it.
  EXPECT_THAT(delaysAskedFor, ElementsAre(1, 2, 3));
}

TEST(RetryForeverTest, OrdinaryFailuresGoToTheHandlerAndTheLoopGoesOn) {
  Clocked clock;
  std::vector<std::string> handled;
  const auto result = outcome([&] {
    clock.run([&]() -> Task<void> {
      co_await libraries::ex::retryForever(
          [](int32_t) { return Duration(10ms); },
          [&](std::exception_ptr failure) {
            handled.push_back(quill::util::MessageOf(failure));
            // The handler's own exception leaves the loop and so ends the test. The first failure
            // is only recorded, and the second run follows after 10 ms.
            if (handled.size() == 2) throw std::runtime_error("handler gave up");
          },
          [](int32_t attempt) -> Task<void> {
            throw std::runtime_error("run " + std::to_string(attempt));
            // Not reached, but its presence makes the lambda a coroutine, so the failure comes out
            // of awaiting the task and not out of the call.
            co_return;
          });
    });
  });
  EXPECT_EQ(result, "failed: handler gave up");
  EXPECT_THAT(handled, ElementsAre("run 1", "run 2"));
}

TEST(RetryForeverTest, FailureAfterCancellationEndsWithoutTheHandler) {
  Clocked clock;
  bool handlerCalled = false;
  const auto result = outcome([&] {
    clock.run([&]() -> Task<void> {
      co_await libraries::ex::retryForever(
          [](int32_t) { return Duration(1s); }, [&](std::exception_ptr) { handlerCalled = true; },
          [](int32_t) -> Task<void> {
            const Context context = co_await quill::runtime::CurrentContext();
            // Cancelling its own job does not interrupt this run, which goes on to throw an
            // ordinary failure. The loop's EnsureActive then finds the job cancelled and raises
            // "shut down" before the handler's turn.
            context.job()->Cancel("shut down");
            throw std::runtime_error("late failure");
          });
    });
  });
  EXPECT_EQ(result, "cancelled: shut down");
  EXPECT_FALSE(handlerCalled);
}

// Cancelled while they wait between runs, the retry loop and the periodic worker end at once: no
// further run, no handler or log line, and no virtual time passes after the cancellation.
TEST(CancelledWhileWaitingTest, RetryLoopAndPeriodicWorkerEndAtOnce) {
  Clocked clock;
  auto log = std::make_shared<RecordingLogger>();
  int retries = 0, handled = 0, periodicRuns = 0;
  Duration ended{};
  clock.run([&](Scope scope) -> Task<void> {
    auto retrying = scope.Launch([&]() -> Task<void> {
      co_await libraries::ex::retryForever(
          [](int32_t) { return Duration(1h); }, [&](std::exception_ptr) { ++handled; },
          [&](int32_t) -> Task<void> {
            ++retries;
            throw std::runtime_error("unavailable");
            co_return;
          });
    });
    auto periodic = worker::periodicWorker(scope, "w", Duration::zero(), 1h, [&](Scope) -> Task<void> {
      ++periodicRuns;
      co_return;
    }, log);
    // Half an hour lies inside both one-hour waits: each loop has made its first run and is not
    // yet due for a second.
    co_await quill::runtime::Delay(30min);
    retrying->Cancel();
    periodic->Cancel();
    co_await quill::runtime::Join(retrying);
    co_await quill::runtime::Join(periodic);
    // Read after both joins, so a loop that sat out its wait despite the cancellation would show
    // here as one hour.
    ended = clock.now();
  });
  EXPECT_EQ(ended, Duration(30min));
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(periodicRuns, 1);
  EXPECT_EQ(log->records.size(), 1u);  // the start line only
}

TEST(PeriodicWorkerTest, InitialDelayThenPeriodFromTheEndOfEachRun) {
  Clocked clock;
  auto log = std::make_shared<RecordingLogger>();
  std::vector<Duration> starts;
  clock.run([&](Scope scope) -> Task<void> {
    auto job = worker::periodicWorker(scope, "log-housekeeper", 10min, 24h, [&](Scope) -> Task<void> {
      starts.push_back(clock.now());
      co_await quill::runtime::Delay(1h);  // the run itself takes an hour
    }, log);
    // The third run starts at 50 h 10 min and the cancellation comes at 50 h 40 min, in the middle
    // of that run's hour.
    co_await quill::runtime::Delay(10min + 1h + 24h + 1h + 24h + 30min);
    job->Cancel();
  });
  // Starts lie 25 h apart, the hour of the run plus the period. A period counted from start to
  // start would put the second at 24 h 10 min.
  EXPECT_THAT(starts, ElementsAre(Duration(10min), Duration(10min + 1h + 24h), Duration(10min + 2 * (1h + 24h))));
  ASSERT_EQ(log->records.size(), 1u);  // the start line; the cancellation is not logged
  EXPECT_EQ(log->records[0], (logger::LogMessage{{}, logger::Level::DEBUG, "'log-housekeeper' starting with period 1d", nullptr}));
}

TEST(PeriodicWorkerTest, FailedRunsAndTimeoutsAreLoggedAndTheWorkerGoesOn) {
  Clocked clock;
  auto log = std::make_shared<RecordingLogger>();
  int runs = 0;
  clock.run([&](Scope scope) -> Task<void> {
    auto job = worker::periodicWorker(scope, "ide-cleanup", Duration::zero(), 10min, [&](Scope inner) -> Task<void> {
      const int run = ++runs;
      if (run == 1) throw std::runtime_error("disk gone");
      if (run == 2) {
        // A child task of the run fails the run as well.
        inner.Launch([]() -> Task<void> {
          throw std::runtime_error("child failed");
          co_return;
        });
        co_return;
      }
      // The timeout is a cancellation raised inside the run while the worker's own job is still
      // active, so it must be logged like any other failure and not end the worker.
      co_await quill::runtime::WithTimeout(1s, []() -> Task<void> { co_await quill::runtime::Delay(1h); });
    }, log);
    // Runs begin at 0, 10 and 20 min. The third times out after 1 s, so a fourth would be due at
    // 30 min 1 s, after the cancellation.
    co_await quill::runtime::Delay(25min);
    job->Cancel();
  });
  EXPECT_EQ(runs, 3);
  std::vector<std::string> errors;
  // The start line is in the log too, at debug level, so the records are filtered before the
  // errors are counted.
  for (const auto& record : log->records) {
    if (record.level == logger::Level::ERROR) {
      EXPECT_EQ(record.message, "'ide-cleanup' iteration failed");
      errors.push_back(logger::failureText(record.cause));
    }
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("disk gone"));
  EXPECT_THAT(errors[1], ::testing::HasSubstr("child failed"));
  EXPECT_THAT(errors[2], ::testing::HasSubstr("TimeoutCancellationException"));
}

TEST(PeriodicWorkerTest, CancellingDuringARunEndsTheWorkerUnlogged) {
  Clocked clock;
  auto log = std::make_shared<RecordingLogger>();
  clock.run([&](Scope scope) -> Task<void> {
    auto job = worker::periodicWorker(scope, "w", Duration::zero(), 1s, [&](Scope) -> Task<void> {
      co_await quill::runtime::Delay(1h);
    }, log);
    // One minute falls inside the first run's hour, so the cancellation hits the body and not the
    // wait between runs.
    co_await quill::runtime::Delay(1min);
    job->Cancel();
    co_await quill::runtime::Join(job);
    EXPECT_TRUE(job->IsCompleted());
  });
  // Just the start line: the cancellation that comes out of the body is not reported as a failed
  // iteration.
  ASSERT_EQ(log->records.size(), 1u);
  EXPECT_EQ(log->records[0].level, logger::Level::DEBUG);
}

TEST(DurationTextTest, Table) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {5min, "5m"},     {2s, "2s"},         {500ms, "500ms"},        {90s, "1m 30s"}, {1h + 5s, "1h 0m 5s"},
      {10min, "10m"},   {24h, "1d"},        {Duration(0), "0s"},     {1500us, "1.5ms"}, {750ns, "750ns"},
      {2us, "2us"},     {1500ms, "1.5s"},   {25h, "1d 1h"},          {-2s, "-2s"},
  };
  // The nanosecond count is printed on a mismatch to show which row failed.
  for (const auto& [duration, text] : cases) EXPECT_EQ(worker::durationText(duration), text) << duration.count();
}

}  // namespace
}  // namespace app
