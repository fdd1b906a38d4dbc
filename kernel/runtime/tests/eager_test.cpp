#include "kernel/runtime/eager.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace quill::runtime {
namespace {

using testing::Describe;
using testing::RunTest;

TEST(EagerTaskTest, ATaskThatDoesNotSuspendEndsBeforeTheStartReturns) {
  struct Case {
    const char* name;
    bool fail;
    std::string outcome;
  };
  for (const Case& c : {Case{"value", false, "ok 7"}, Case{"failure", true, "IllegalStateException: broken"}}) {
    SCOPED_TRACE(c.name);
    const std::string outcome = RunTest([&]() -> Task<std::string> {
      const Context context(Job::Create());
      const std::thread::id starter = std::this_thread::get_id();
      std::thread::id ranOn;
      const Job* jobSeen = nullptr;
      auto body = [&]() -> Task<int> {
        ranOn = std::this_thread::get_id();
        jobSeen = (co_await ContextOfTask()).job();
        if (c.fail) throw util::IllegalStateException("broken");
        co_return 7;
      };
      EagerTask<int> started(body(), context);
      EXPECT_TRUE(started.done());
      EXPECT_EQ(ranOn, starter);
      EXPECT_EQ(jobSeen, context.job());  // the given context's job: none of its own
      try {
        co_return "ok " + std::to_string(co_await started);
      } catch (...) {
        co_return Describe(std::current_exception());
      }
    });
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(EagerTaskTest, ASuspendedTaskEndsLaterAndResumesItsAwaiter) {
  const int result = RunTest([](Scope scope) -> Task<int> {
    Channel<int> numbers;
    const Context context = scope.context() + Context(Job::Create());
    auto doubled = [numbers]() -> Task<int> { co_return 2 * co_await numbers.Receive(); };
    EagerTask<int> started(doubled(), context);
    EXPECT_FALSE(started.done());
    scope.Launch([numbers]() -> Task<void> { co_await numbers.Send(21); });
    co_return co_await started;
  });
  EXPECT_EQ(result, 42);
}

TEST(EagerTaskTest, TheTaskGoesOnOnItsDispatcherAndTheAwaiterOnItsOwn) {
  auto side = SingleThreadDispatcher::Create("eager-side");
  std::string taskResumedOn;
  std::string awaiterResumedOn;
  RunBlocking([&]() -> Task<void> {
    const std::thread::id starter = std::this_thread::get_id();
    const Context context = Context(side) + Context(Job::Create());
    auto hop = [&]() -> Task<void> {
      co_await Yield();
      taskResumedOn = CurrentThreadInfo().name;
    };
    EagerTask<void> started(hop(), context);
    co_await started;
    awaiterResumedOn = std::this_thread::get_id() == starter ? "starter" : CurrentThreadInfo().name;
  });
  side->Join();
  EXPECT_EQ(taskResumedOn, "eager-side");
  EXPECT_EQ(awaiterResumedOn, "starter");
}

TEST(EagerTaskTest, TheJobOfItsContextCancelsIt) {
  const std::string outcome = RunTest([](Scope scope) -> Task<std::string> {
    const JobPtr job = Job::Create();
    const Context context = scope.context() + Context(job);
    EagerTask<void> started(AwaitCancellation(), context);
    EXPECT_FALSE(started.done());
    job->Cancel("client gone");
    try {
      co_await started;
      co_return "ok";
    } catch (...) {
      co_return Describe(std::current_exception());
    }
  });
  EXPECT_EQ(outcome, "CancellationException: client gone");
}

// The task's end on a pool thread races with its starter reaching the await; no round may lose the
// wake-up (a lost one hangs the test) or read the result too early. EAGER_STRESS_ROUNDS makes it longer.
TEST(EagerTaskTest, EndAndAwaitRacingLoseNoWakeUp) {
  const auto configured = quill::util::EnvironmentVariable("EAGER_STRESS_ROUNDS");
  const int rounds = configured ? std::atoi(configured->c_str()) : 3000;
  const long sum = RunBlocking([rounds]() -> Task<long> {
    const Context context = Context(dispatchers::Default()) + Context(Job::Create());
    auto hop = [](int i) -> Task<int> {
      co_await Yield();  // goes on on a pool thread while the starter goes on too
      co_return i;
    };
    long total = 0;
    for (int i = 0; i < rounds; ++i) {
      EagerTask<int> started(hop(i), context);
      if (i % 2 == 1) {
        while (!started.done()) std::this_thread::yield();  // the end first, then the await
      }
      total += co_await started;
    }
    co_return total;
  });
  EXPECT_EQ(sum, static_cast<long>(rounds) * (rounds - 1) / 2);
}

}  // namespace
}  // namespace quill::runtime
