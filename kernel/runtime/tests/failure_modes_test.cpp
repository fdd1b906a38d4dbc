// What the runtime does when the ordinary contract breaks: resumptions that their dispatcher no
// longer takes, callbacks that throw, and the cost of cancelling many children (nothing is thrown on
// the cancelling thread; the binary counts throws by wrapping the C++ runtime's throw entry points).

#include "kernel/runtime/runtime.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace {
// Kept per thread and never reset: a test reads it before and after a step and compares the two,
// so throws on other threads don't disturb the difference.
thread_local long throws_on_this_thread = 0;
}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void*, std::type_info*, void (*)(void*));
// Relies on the linker's wrap option, which sends calls of __cxa_throw here and binds the __real_
// name to the runtime's own function. The count goes up first because the real call does not
// return.
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  ++throws_on_this_thread;
  __real___cxa_throw(object, type, destroy);
}
[[noreturn]] void __real___cxa_rethrow();
[[noreturn]] void __wrap___cxa_rethrow() {
  ++throws_on_this_thread;
  __real___cxa_rethrow();
}
// std::rethrow_exception(std::exception_ptr)
[[noreturn]] void __real__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE(std::exception_ptr);
// The linker matches symbols by mangled name, so this must be spelled just as the C++ library
// mangles the function. Rethrowing a stored exception doesn't pass through __cxa_throw above and
// needs its own counter.
[[noreturn]] void __wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE(std::exception_ptr failure) {
  ++throws_on_this_thread;
  __real__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE(std::move(failure));
}
}

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using testing::RunTest;

// Joined before it is handed out, so the first piece of work a test gives it is already refused.
// The name "stopped" turns up in the expected messages.
std::shared_ptr<SingleThreadDispatcher> StoppedDispatcher() {
  auto dispatcher = SingleThreadDispatcher::Create("stopped");
  dispatcher->Join();
  return dispatcher;
}

TEST(RejectedResumptionTest, AChildDispatchedToAStoppedDispatcherEndsCancelledAndItsScopeEnds) {
  auto stopped = StoppedDispatcher();
  // Declared outside the coroutine so that the job can still be examined after the scope has
  // ended.
  JobPtr child;
  bool reached_wait = false;
  RunTest([&]() -> Task<void> {
    co_await CoroutineScope([&](Scope scope) -> Task<void> {
      child = scope.Launch(
          [&]() -> Task<void> {
            reached_wait = true;
            co_await Delay(1h);
          },
          Context(stopped));
      co_return;
    });
  });
  EXPECT_TRUE(child->IsCompleted());
  // The refusal becomes the child's cancellation cause. It doesn't fail the scope: RunTest returns
  // normally, where a failure would have come out of it.
  EXPECT_EQ(Describe(child->CompletionCause()), "CancellationException: Dispatcher stopped no longer runs work");
  EXPECT_TRUE(reached_wait);  // it ran to its cancellation at its first wait, on the resuming thread
}

// Unlike a launched child, a WithContext block has a caller waiting for its result, so the
// cancellation is thrown to that caller and travels through RunTest to Outcome.
TEST(RejectedResumptionTest, ABlockOnAStoppedDispatcherThrowsItsCancellation) {
  auto stopped = StoppedDispatcher();
  const std::string outcome = testing::Outcome([&] {
    RunTest([&]() -> Task<void> {
      auto block = []() -> Task<void> { co_await Delay(1h); };
      co_await WithContext(Context(stopped), block);
    });
  });
  EXPECT_EQ(outcome, "CancellationException: Dispatcher stopped no longer runs work");
}

TEST(RejectedResumptionTest, ATaskWaitingWhenItsDispatcherStopsIsCancelledWhenItIsResumed) {
  auto dispatcher = SingleThreadDispatcher::Create("stopping");
  Channel<int> ch;
  std::atomic<bool> waiting{false};
  auto scope = MakeScope(Context(TestDispatcher::Create()), JobKind::kFailing);
  JobPtr receiver = scope.Launch(
      [&, ch]() -> Task<void> {
        waiting = true;
        co_await ch.Receive();
        co_await Delay(1h);  // never reached on the stopped dispatcher: the task is cancelled by now
      },
      LaunchOptions(Context(dispatcher), Start::kUndispatched));
  ASSERT_TRUE(waiting.load());
  dispatcher->Join();
  ASSERT_TRUE(ch.TrySend(1).IsSuccess());  // resumes the receiver here, cancelled
  // No waiting is needed before this check, since the receiver ran to its end inside the TrySend
  // call.
  EXPECT_TRUE(receiver->IsCompleted());
  EXPECT_EQ(Describe(receiver->CompletionCause()), "CancellationException: Dispatcher stopping no longer runs work");
  scope.job()->Complete();
  EXPECT_TRUE(scope.job()->IsCompleted());
}

TEST(RejectedResumptionTest, PlainWorkForAStoppedDispatcherFailsLoudly) {
  auto stopped = StoppedDispatcher();
  // A bare function has no job that could carry a cancellation, so the refusal has to reach the
  // caller as an exception.
  EXPECT_THROW(stopped->Dispatch([] {}), IllegalStateException);
}

// The handler captures this, so an instance must stay where it was built and outlive the jobs that
// report to it. The vector has no lock: failures must arrive on one thread at a time.
struct HandledFailures {
  std::vector<std::string> seen;
  std::shared_ptr<ExceptionHandler> handler =
      std::make_shared<ExceptionHandler>([this](std::exception_ptr failure) { seen.push_back(Describe(failure)); });
};

TEST(ThrowingCallbackTest, AThrowingCompletionCallbackIsReportedAndTheParentIsStillTold) {
  HandledFailures failures;
  bool later_callback_ran = false;
  RunTest(
      [&]() -> Task<void> {
        co_await CoroutineScope([&](Scope inner) -> Task<void> {
          // The delay keeps the child from completing before both callbacks are registered.
          JobPtr child = inner.Launch([]() -> Task<void> { co_await Delay(1s); });
          child->OnCompletion([](std::exception_ptr) { throw IllegalStateException("completion callback"); });
          child->OnCompletion([&](std::exception_ptr) { later_callback_ran = true; });
          co_return;
        });
      },
      Context(failures.handler));
  // Comparing the whole vector also shows that the failure is reported once, not again by the
  // scope or its parent.
  EXPECT_EQ(failures.seen, std::vector<std::string>{"IllegalStateException: completion callback"});
  EXPECT_TRUE(later_callback_ran);
}

// Builds a chain of parent, job and child, and makes the callback of the middle one throw. The
// cancellation must still get down to the child, and completion must still get up to the parent.
TEST(ThrowingCallbackTest, AThrowingCancellingCallbackIsReportedAndTheCancellationGoesOn) {
  HandledFailures failures;
  Job::Options options;
  options.handler = failures.handler;
  JobPtr parent = Job::Create();
  JobPtr job = Job::Create(parent, options);
  JobPtr child = Job::Create(job);
  job->InvokeOnCancelling([](std::exception_ptr) { throw IllegalStateException("cancelling callback"); });
  job->Cancel();
  EXPECT_TRUE(child->IsCancelled());
  // These jobs have no body that would end them, so each is completed by hand from the leaf up;
  // cancelling alone does not finish them.
  child->Complete();
  job->Complete();
  EXPECT_TRUE(job->IsCompleted());
  parent->Complete();
  EXPECT_TRUE(parent->IsCompleted());  // the parent heard of the child's end
  EXPECT_EQ(failures.seen, std::vector<std::string>{"IllegalStateException: cancelling callback"});
}

TEST(CancellationCostTest, CancellingTenThousandWaitingChildrenThrowsNothingOnTheCancellingThread) {
  constexpr int kChildren = 10000;
  auto test = TestDispatcher::Create();
  auto scope = MakeScope(Context(test), JobKind::kFailing);
  std::atomic<int> cancelled{0};
  for (int i = 0; i < kChildren; ++i) {
    scope.Launch([&]() -> Task<void> {
      try {
        co_await Delay(1h);
      } catch (const CancellationException&) {
        cancelled.fetch_add(1);
        // Rethrown so that the child still ends as cancelled after being counted.
        throw;
      }
    });
  }
  test->RunCurrent();  // every child is waiting now
  // Checks the counter itself with one deliberate throw. If the wrapping were not linked in, the
  // counter would stay at 0 and the real check below would pass without proving anything.
  const long counted = throws_on_this_thread;
  try {
    throw IllegalStateException("counted");
  } catch (const IllegalStateException&) {
  }
  ASSERT_EQ(throws_on_this_thread - counted, 1) << "the throw counter does not see throws";
  const long before = throws_on_this_thread;
  scope.job()->Cancel();
  // Must be read before RunUntilIdle, because the children wake there and each throws its own
  // cancellation.
  EXPECT_EQ(throws_on_this_thread - before, 0);
  test->RunUntilIdle();
  EXPECT_EQ(cancelled.load(), kChildren);
  scope.job()->Complete();
  EXPECT_TRUE(scope.job()->IsCompleted());
}

// RethrowCancellation is called inside a catch block, as it works on the exception being handled.
// A cancellation leaves the block with its own type, so the timeout kind stays a timeout; for
// another failure the call returns, the catch block ends normally and Outcome gives "ok".
TEST(CancellationHelperTest, RethrowCancellationPassesCancellationsAndKeepsOtherFailures) {
  auto handled = [](std::exception_ptr failure) {
    return testing::Outcome([&] {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        RethrowCancellation();
      }
    });
  };
  EXPECT_EQ(handled(MakeError<CancellationException>("stop")), "CancellationException: stop");
  EXPECT_EQ(handled(MakeError<TimeoutCancellationException>("late")), "TimeoutCancellationException: late");
  EXPECT_EQ(handled(MakeError<IllegalStateException>("bad")), "ok");
}

}  // namespace
}  // namespace quill::runtime

namespace quill::runtime {
namespace {

// The default pool is joined at exit: work queued just before std::exit still runs. The test runs
// itself again as a child process that queues the work and exits at once.
TEST(ProcessExitTest, WorkQueuedOnTheDefaultPoolRunsBeforeTheProcessEnds) {
  constexpr int kPieces = 1000;
  // Both processes run this same test body, and the variable tells them apart: only the re-run
  // process finds it set, and it leaves through std::exit without reaching the pipe code below.
  if (const char* fd = std::getenv("RUNTIME_EXIT_CHILD_FD")) {
    const int out = std::atoi(fd);
    for (int i = 0; i < kPieces; ++i) {
      dispatchers::Default()->Dispatch([out] { (void)!write(out, "x", 1); });
    }
    std::exit(0);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The pipe's descriptors stay open across execl, so passing the number is enough for the new
    // program image to write to it.
    setenv("RUNTIME_EXIT_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
    execl("/proc/self/exe", "failure_modes_test", "--gtest_filter=ProcessExitTest.*", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers copied from the parent, and 127
    // makes the status check below fail.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report the end of the pipe and the
  // loop below would hang.
  close(fds[1]);
  size_t received = 0;
  char buffer[256];
  // Ends when the child's write end closes, so bytes written during its exit are counted too. One
  // byte stands for one piece of work, however the reads group them.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received += static_cast<size_t>(n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received, static_cast<size_t>(kPieces));
}

}  // namespace
}  // namespace quill::runtime
