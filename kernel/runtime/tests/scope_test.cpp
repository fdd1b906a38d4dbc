/*
 * Runs small coroutine bodies and checks which events they log, in what order, and which exception
 * gets out at the end. Most cases are rows of a table: a parameterised test runs the row's body
 * with a fresh log, then compares the whole log and the final outcome. Two further tables check
 * the state an element binds to the running thread, once for forms of joining and once for waits
 * whose event has already come. Order can be asserted exactly because the test dispatcher runs on
 * virtual time, so a one-hour delay serves as a wait that ends only by cancellation.
 */
#include "kernel/runtime/scope.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/eager.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/select.h"
#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quill::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using testing::EventLog;
using testing::RunTest;
using quill::util::IllegalArgumentException;
using quill::util::IllegalStateException;

Task<int> Add(int a, int b) { co_return a + b; }

TEST(TaskTest, AwaitedTasksRunInlineAndPassValuesAndFailures) {
  // Both awaits sit in one expression, so the first result has to survive the second await: 3 + 7
  // = 10.
  EXPECT_EQ(RunBlocking([]() -> Task<int> { co_return co_await Add(1, 2) + co_await Add(3, 4); }), 10);
  // The first await ends normally, so the throw comes from a body that has already gone through an
  // await. The exception has to leave RunBlocking with its own type.
  EXPECT_THROW(RunBlocking([]() -> Task<void> {
                 co_await Add(1, 1);
                 throw IllegalArgumentException("bad");
               }),
               IllegalArgumentException);
}

TEST(TaskTest, LazyTaskDoesNothingUntilAwaited) {
  bool ran = false;
  auto make = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  {
    // The task is destroyed at the end of this block without having been awaited. The check after
    // the block shows that destruction does not run the body either.
    Task<void> unused = make();
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(ran);
}

// One scenario: a body run on the test dispatcher, the events it logs, and how RunBlocking ends.
struct Scenario {
  const char* name;
  std::function<Task<void>(Scope, EventLog&)> body;
  // Compared as a whole and in order, so an event that comes too early, twice or not at all fails
  // the case.
  std::vector<std::string> events;
  // Either "ok" or the exception that left the body, written as "Type: message".
  std::string outcome;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ScopeScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScopeScenarioTest, Runs) {
  const Scenario& scenario = GetParam();
  // Declared outside the run because scenario bodies and the tasks they launch hold it by
  // reference. It is read only after RunTest has returned or thrown.
  EventLog log;
  const std::string outcome = testing::Outcome([&] { RunTest([&](Scope s) { return scenario.body(s, log); }); });
  EXPECT_EQ(log.events(), scenario.events);
  EXPECT_EQ(outcome, scenario.outcome);
}

const Scenario kScopeScenarios[] = {
    {"ScopeWaitsForItsChildren",
     [](Scope, EventLog& log) -> Task<void> {
       // The body logs and returns while the child is still in its 10 ms delay. "after" can come
       // last only if the await on CoroutineScope lasts until the child has ended, not just the
       // body.
       co_await CoroutineScope([&](Scope scope) -> Task<void> {
         scope.Launch([&]() -> Task<void> {
           co_await Delay(10ms);
           log.Add("child");
         });
         log.Add("body");
         co_return;
       });
       log.Add("after");
     },
     {"body", "child", "after"},
     "ok"},
    {"FailingChildCancelsSiblingsAndIsRethrown",
     [](Scope, EventLog& log) -> Task<void> {
       try {
         co_await CoroutineScope([&](Scope scope) -> Task<void> {
           scope.Launch([&]() -> Task<void> {
             try {
               co_await Delay(1h);
             } catch (const CancellationException&) {
               log.Add("sibling cancelled");
               // The sibling logs its cancellation and passes it on. That second exception must
               // not displace "boom" as the one the scope rethrows.
               throw;
             }
           });
           scope.Launch([&]() -> Task<void> {
             // After 1 ms the sibling and the scope's body are both inside their one-hour delays,
             // so the failure has to end waits that are already under way.
             co_await Delay(1ms);
             throw IllegalStateException("boom");
           });
           // The body is cancelled like the sibling, so this delay throws and the line after it
           // leaves no event.
           co_await Delay(1h);
           log.Add("body not cancelled");
         });
       } catch (const IllegalStateException& e) {
         log.Add(std::string("caught ") + e.what());
       }
     },
     {"sibling cancelled", "caught boom"},
     "ok"},
    {"SupervisorScopeHandsChildFailureToHandlerAndGoesOn",
     [](Scope, EventLog& log) -> Task<void> {
       auto handler = std::make_shared<ExceptionHandler>(
           [&](std::exception_ptr e) { log.Add("handler " + quill::util::MessageOf(e)); });
       // The handler travels in the context: the supervisor scope started inside inherits it, and
       // so do the tasks launched there.
       co_await WithContext(Context(handler), [&](Scope) -> Task<void> {
         co_await SupervisorScope([&](Scope scope) -> Task<void> {
           scope.Launch([&]() -> Task<void> {
             co_await Delay(1ms);
             throw IllegalStateException("child");
           });
           scope.Launch([&]() -> Task<void> {
             // Ends 1 ms after the other child has failed, so its event proves that the failure
             // did not cancel it.
             co_await Delay(2ms);
             log.Add("sibling done");
           });
           co_return;
         });
       });
       log.Add("after");
     },
     {"handler child", "sibling done", "after"},
     "ok"},
    {"BodyFailureOfScopeIsRethrownAfterChildrenAreCancelled",
     [](Scope, EventLog& log) -> Task<void> {
       co_await CoroutineScope([&](Scope scope) -> Task<void> {
         scope.Launch([&]() -> Task<void> {
           try {
             co_await Delay(1h);
           } catch (const CancellationException&) {
             // The child swallows its cancellation here and ends normally. The scope still
             // rethrows the body's own exception, after this event has been logged.
             log.Add("child cancelled");
           }
         });
         co_await Delay(1ms);
         throw IllegalArgumentException("body");
       });
     },
     {"child cancelled"},
     "IllegalArgumentException: body"},
    {"CancellingParentCancelsChildrenWithCauseChain",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto parent = scope.Launch([&](Scope inner) -> Task<void> {
         inner.Launch([&]() -> Task<void> {
           try {
             co_await Delay(1h);
           } catch (...) {
             const auto e = std::current_exception();
             // The child catches what its cancelled wait throws, and the search goes through the
             // causes linked to it. Finding "reason" shows that the cause given to the parent's
             // Cancel reached the child as well.
             const auto* cause = quill::util::FindCause<IllegalStateException>(e);
             log.Add(std::string("child sees ") + (cause ? cause->what() : "no cause"));
             throw;
           }
         });
         co_await Delay(1h);
       });
       // Gives parent and child time to start and to suspend in their long delays, so that Cancel
       // meets a running tree.
       co_await Delay(1ms);
       parent->Cancel("stop", MakeError<IllegalStateException>("reason"));
       // Join returns normally although the job was cancelled. How the job ended is read from its
       // completion cause afterwards.
       co_await Join(parent);
       log.Add(Describe(parent->CompletionCause()));
     },
     {"child sees reason", "CancellationException: stop"},
     "ok"},
    {"FirstCancellationCauseWins",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto job = scope.Launch([]() -> Task<void> { co_await Delay(1h); });
       co_await Delay(1ms);
       // Cancel tells whether this call took effect. There is no suspension between the two calls,
       // so the job has not yet had a turn to end when the second is refused, and the cause stays
       // "first".
       log.Add(job->Cancel("first") ? "first taken" : "first refused");
       log.Add(job->Cancel("second") ? "second taken" : "second refused");
       co_await Join(job);
       log.Add(quill::util::MessageOf(job->CompletionCause()));
     },
     {"first taken", "second refused", "first"},
     "ok"},
    {"CompletionCallbacksRunBeforeJoinersResume",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto job = scope.Launch([]() -> Task<void> { co_await Delay(5ms); });
       // The joiner starts to wait before the callback is registered at 1 ms, and the job ends at
       // 5 ms. The callback still logs first, so the order does not follow from who registered
       // first.
       scope.Launch([&, job]() -> Task<void> {
         co_await Join(job);
         log.Add("joiner resumed");
       });
       co_await Delay(1ms);
       job->InvokeOnCompletion([&](std::exception_ptr) { log.Add("callback"); });
     },
     {"callback", "joiner resumed"},
     "ok"},
    {"NonCancellableSectionRunsToItsEnd",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto job = scope.Launch([&]() -> Task<void> {
         try {
           co_await Delay(1h);
         } catch (const CancellationException&) {
           log.Add("cancelled");
         }
         // Catching the exception above did not undo the cancellation. Without NonCancellable the
         // 5 ms delay inside this block would throw at once and the clean-up would be cut short.
         co_await WithContext(NonCancellable(), [&]() -> Task<void> {
           co_await Delay(5ms);
           log.Add("clean-up done");
         });
         co_await Delay(1ms);  // cancelled again: the job still is
         log.Add("not reached");
       });
       co_await Delay(1ms);
       job->Cancel();
       co_await Join(job);
     },
     {"cancelled", "clean-up done"},
     "ok"},
    {"UndispatchedStartRunsUntilFirstSuspension",
     [](Scope scope, EventLog& log) -> Task<void> {
       // The launched body runs inside the Launch call up to its first delay, which puts "child
       // start" before "parent". The second child is merely queued and gets its turn once this
       // body returns, still at time 0; the first one resumes at 1 ms.
       scope.Launch(
           [&]() -> Task<void> {
             log.Add("child start");
             co_await Delay(1ms);
             log.Add("child end");
           },
           Start::kUndispatched);
       log.Add("parent");
       scope.Launch([&]() -> Task<void> {
         log.Add("scheduled child");
         co_return;
       });
       log.Add("parent again");
       co_return;
     },
     {"child start", "parent", "parent again", "scheduled child", "child end"},
     "ok"},
    {"LazyStartRunsOnJoinOnly",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto job = scope.Launch(
           [&]() -> Task<void> {
             log.Add("lazy ran");
             co_return;
           },
           Start::kLazy);
       // An ordinary child would have run during this delay. That "before join" is logged first
       // shows the lazy one was not started by time passing.
       co_await Delay(1ms);
       log.Add("before join");
       co_await Join(job);
       log.Add("joined");
     },
     {"before join", "lazy ran", "joined"},
     "ok"},
    {"CancelledLazyTaskNeverRuns",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto job = scope.Launch(
           [&]() -> Task<void> {
             log.Add("ran");
             co_return;
           },
           Start::kLazy);
       // Cancelled before it was started, the job completes without its body. The join that
       // follows therefore returns and does not start it.
       job->Cancel();
       co_await Join(job);
       log.Add(job->IsCompleted() ? "completed" : "pending");
     },
     {"completed"},
     "ok"},
    {"WithTimeoutThrowsTimeoutCancellation",
     [](Scope, EventLog& log) -> Task<void> {
       // A timeout of the OrNull form gives an empty result, so the body goes on. The WithTimeout
       // at the end of this body throws instead, and as nothing catches it, it becomes the
       // scenario's outcome.
       auto none = co_await WithTimeoutOrNull(10ms, []() -> Task<int> {
         co_await Delay(1h);
         co_return 1;
       });
       log.Add(none ? "value" : "null");
       auto some = co_await WithTimeoutOrNull(10ms, []() -> Task<int> {
         co_await Delay(1ms);
         co_return 7;
       });
       log.Add(std::to_string(some.value_or(0)));
       co_await WithTimeout(5ms, []() -> Task<void> { co_await Delay(1h); });
     },
     {"null", "7"},
     "TimeoutCancellationException: Timed out waiting for 5 ms"},
    {"AsyncFailureReachesAwaiterAndFailsTheScope",
     [](Scope, EventLog& log) -> Task<void> {
       co_await CoroutineScope([&](Scope scope) -> Task<void> {
         auto deferred = scope.Async([]() -> Task<int> {
           co_await Delay(1ms);
           throw IllegalArgumentException("async");
         });
         // The failure takes two routes. The awaiter is resumed by the scope's cancellation and
         // sees that, while the original exception leaves through CoroutineScope, which is why the
         // outcome names IllegalArgumentException.
         try {
           co_await deferred.Await();
         } catch (const IllegalArgumentException&) {
           log.Add("await threw");
         } catch (const CancellationException&) {
           log.Add("awaiter cancelled");  // the scope is cancelled by the failed child first
         }
       });
     },
     {"awaiter cancelled"},
     "IllegalArgumentException: async"},
    {"LaunchInCancelledScopeNeverRuns",
     [](Scope scope, EventLog& log) -> Task<void> {
       Scope done = MakeScope(scope.context());
       // The scope is cancelled before the launch, so the new job is cancelled from the start; its
       // body is skipped, yet it can still be joined.
       done.job()->Cancel();
       auto job = done.Launch([&]() -> Task<void> {
         log.Add("ran");
         co_return;
       });
       co_await Join(job);
       log.Add(job->IsCancelled() ? "cancelled" : "active");
       done.job()->Complete();
     },
     {"cancelled"},
     "ok"},
    {"CancelledTaskThrowsAtItsNextWait",
     [](Scope, EventLog& log) -> Task<void> {
       const Context context = co_await CurrentContext();
       // Cancelling its own job does not interrupt the running code. "still running" is logged,
       // and the exception comes out of the Yield that follows.
       context.job()->Cancel("self");
       log.Add("still running");
       co_await Yield();
       log.Add("not reached");
     },
     {"still running"},
     "CancellationException: self"},
    {"EnsureActiveGoesOnInPlaceAndThrowsOnceCancelled",
     [](Scope scope, EventLog& log) -> Task<void> {
       scope.Launch([&]() -> Task<void> {
         log.Add("sibling");
         co_return;
       });
       co_await EnsureActive();  // no suspension: the queued sibling has not run yet
       log.Add("active");
       const Context context = co_await CurrentContext();
       // The sibling was queued before this cancel and still logs its event, after this body has
       // thrown at the next check.
       context.job()->Cancel("self");
       co_await EnsureActive();
       log.Add("not reached");
     },
     {"active", "sibling"},
     "CancellationException: self"},
    {"NonCancellableJoinOutlastsTheWaitersCancellation",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto work = scope.Launch([&]() -> Task<void> {
         co_await Delay(5ms);
         log.Add("work done");
       });
       auto waiter = scope.Launch([&, work]() -> Task<void> {
         // The waiter is cancelled at 1 ms but the work ends at 5 ms. This wait holds on until
         // then and returns normally; the pending cancellation comes out at the EnsureActive after
         // it.
         co_await JoinNonCancellable(work);
         log.Add(work->IsCompleted() ? "waiter resumed after the work" : "waiter resumed early");
         co_await EnsureActive();
         log.Add("not reached");
       });
       co_await Delay(1ms);
       waiter->Cancel("stop");
       co_await Join(waiter);
       log.Add(Describe(waiter->CompletionCause()));
     },
     {"work done", "waiter resumed after the work", "CancellationException: stop"},
     "ok"},
    {"CompletableDeferredCompletesOnce",
     [](Scope scope, EventLog& log) -> Task<void> {
       CompletableDeferred<int> cell;
       // The lambda takes a copy of the cell, and completing the original wakes the task that
       // waits on the copy: copies stand for one shared cell.
       scope.Launch([&, cell]() -> Task<void> {
         log.Add("got " + std::to_string(co_await cell.Await()));
       });
       co_await Delay(1ms);
       // Complete does not run the waiter in place. It resumes through the dispatcher after this
       // body has made its three calls, so "got 3" is logged last, with the first value.
       log.Add(cell.Complete(3) ? "completed" : "refused");
       log.Add(cell.Complete(4) ? "completed" : "refused");
       log.Add(cell.CompleteExceptionally(MakeError<IllegalStateException>("x")) ? "failed" : "refused");
     },
     {"completed", "refused", "refused", "got 3"},
     "ok"},
    {"CancelledCompletableDeferredEndsItsWaiters",
     [](Scope scope, EventLog& log) -> Task<void> {
       CompletableDeferred<int> cell;
       auto waiter = scope.Launch([&, cell]() -> Task<void> {
         try {
           co_await cell.Await();
           log.Add("got a value");
         } catch (const CancellationException& e) {
           log.Add(std::string("waiter: ") + e.what());
         }
       });
       co_await Delay(1ms);
       log.Add(cell.Cancel() ? "cancelled" : "not cancelled");
       co_await Join(waiter);
       // Cancelling has already ended the cell, so a later value is refused, just as after a
       // normal completion.
       log.Add(cell.Complete(3) ? "completed" : "refused");
       log.Add(cell.IsCompleted() ? "cell ended" : "cell pending");
     },
     {"cancelled", "waiter: Job was cancelled", "refused", "cell ended"},
     "ok"},
    {"ACellEndsWithItsCancelledParent",
     [](Scope scope, EventLog& log) -> Task<void> {
       auto owner = scope.Launch([]() -> Task<void> { co_await AwaitCancellation(); });
       // With a job as its argument the cell becomes a child of that job. Cancelling the owner
       // ends the cell although nobody completed or cancelled it directly.
       CompletableDeferred<int> cell(owner);
       co_await Delay(1ms);
       owner->Cancel("stop");
       co_await Join(owner);  // the owner ends only once its child cell has
       log.Add(cell.IsCompleted() ? "cell ended" : "cell pending");
       log.Add(Describe(owner->CompletionCause()));
     },
     {"cell ended", "CancellationException: stop"},
     "ok"},
    {"FailedCompletableDeferredThrowsItsFailure",
     [](Scope, EventLog&) -> Task<void> {
       CompletableDeferred<int> cell;
       // The cell fails before anyone waits on it. The failure is kept and thrown by the later
       // await, with its type unchanged.
       cell.CompleteExceptionally(MakeError<IllegalStateException>("cell failed"));
       co_await cell.Await();
     },
     {},
     "IllegalStateException: cell failed"},
};

// The generated names become part of the test names, so GoogleTest needs each row's name to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Scenarios, ScopeScenarioTest, ::testing::ValuesIn(kScopeScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts how often the thread context of its task is applied.
class AppliedCounter final : public ThreadContextElement {
 public:
  static constexpr ContextKey kKey{"AppliedCounter"};
  const ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return "AppliedCounter"; }
  std::any UpdateThreadContext() const override {
    // Counts and binds nothing, so there is no old value to hand back and the restore step has
    // nothing to do.
    ++applied;
    return {};
  }
  void RestoreThreadContext(std::any) const override {}
  // Mutable because the overrides are const, and atomic so that it may be counted on whichever
  // thread the task runs.
  mutable std::atomic<int> applied{0};
};

// A waiter that finds the job completed goes on in place, yet sees its thread context applied once, as
// if it had been resumed (a thread-bound view is as new as the completion); a pending one resumes once.
// The same for every form of waiting for a job.
struct JoinForm {
  const char* name;
  std::function<Task<void>(const JobPtr&)> wait;
};
class JoinFormTest : public ::testing::TestWithParam<JoinForm> {};

TEST_P(JoinFormTest, AppliesTheThreadContextOncePerWait) {
  auto counter = std::make_shared<AppliedCounter>();
  const auto& form = GetParam();
  const auto counts = RunTest([&](Scope outer) -> Task<std::vector<int>> {
    const CompletableDeferred<void> later;
    // Launched in the outer scope, whose context lacks the counter, so the resumption of this
    // helper does not add to the count.
    outer.Launch([later]() -> Task<void> {
      co_await Delay(1ms);
      later.Complete();
    });
    co_return co_await WithContext(Context(counter), [&]() -> Task<std::vector<int>> {
      std::vector<int> seen;
      const JobPtr done = Job::Create();
      done->Complete();
      int before = counter->applied;
      // The job has already completed, so this wait takes the in-place path. The one below has to
      // wait until `later` is completed at 1 ms. Each must raise the counter by exactly one, hence
      // {1, 1}.
      co_await form.wait(done);
      seen.push_back(counter->applied - before);
      before = counter->applied;
      co_await form.wait(later.job());
      seen.push_back(counter->applied - before);
      co_return seen;
    });
  });
  EXPECT_EQ(counts, (std::vector<int>{1, 1}));
}

const JoinForm kJoinForms[] = {
    {"Join", [](const JobPtr& job) -> Task<void> { co_await Join(job); }},
    {"JoinNonCancellable", [](const JobPtr& job) -> Task<void> { co_await JoinNonCancellable(job); }},
};
INSTANTIATE_TEST_SUITE_P(Forms, JoinFormTest, ::testing::ValuesIn(kJoinForms),
                         [](const auto& info) { return std::string(info.param.name); });

// Binds to the thread, as its task starts or resumes there, a view of the number the element holds
// then; as the task leaves, the view put aside is brought up to date before it is bound again. So a
// thread-bound database follows its source.
class NumberSource final : public ThreadContextElement {
 public:
  struct View {
    int number;
  };
  static constexpr ContextKey kKey{"NumberSource"};
  const ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return "NumberSource"; }
  // Stores a new view with the current number and returns the one it replaces, which is null if
  // the thread had none. The result travels in a std::any, so the restore step must cast it back
  // to exactly this shared_ptr type.
  std::any UpdateThreadContext() const override { return std::exchange(bound, std::make_shared<View>(View{number})); }
  void RestoreThreadContext(std::any old) const override {
    auto previous = std::any_cast<std::shared_ptr<View>>(std::move(old));
    // There is nothing to refresh if no view was bound before.
    if (previous) previous->number = number;
    bound = std::move(previous);
  }
  // One slot for each thread. A task sees the view bound on the thread it is running on, so the
  // slot must be read after the step, not remembered across it.
  static inline thread_local std::shared_ptr<View> bound;
  mutable std::atomic<int> number{0};
};

// The number a task reads from its thread after the source moves on (another task's change, a moment
// before) and the task then does `step`.
int NumberReadAfter(const std::function<Task<void>()>& step) {
  auto source = std::make_shared<NumberSource>();
  return RunTest([&]() -> Task<int> {
    co_return co_await WithContext(Context(source), [&]() -> Task<int> {
      // The view was bound with 0 when the block began, and this changes the source without
      // touching that view. The read below gives 1 if the step caused a new binding and 0 if the
      // old view is still in place.
      ++source->number;
      co_await step();
      co_return NumberSource::bound->number;
    });
  });
}

// A wait whose event has already come goes on without suspending, yet the thread then reads what a
// resumption would have bound: the source's number now, not the one from before the wait.
struct InPlaceWait {
  const char* name;
  std::function<Task<void>()> wait;
};
void PrintTo(const InPlaceWait& wait, std::ostream* out) { *out << wait.name; }
class InPlaceWaitTest : public ::testing::TestWithParam<InPlaceWait> {};

TEST_P(InPlaceWaitTest, TheThreadReadsWhatAResumptionWouldBind) { EXPECT_EQ(NumberReadAfter(GetParam().wait), 1); }

Task<void> Nothing() { co_return; }

// Runs each piece of work on a thread of its own and returns once it has ended, so that work sent
// there ends before its sender has finished suspending (as a pool thread may under load).
class ElsewhereAndBack final : public Dispatcher {
 public:
  // Joining before it returns means that the work has ended by the time the sender continues.
  void Dispatch(std::function<void()> work) override { std::thread(std::move(work)).join(); }
  std::string Name() const override { return "ElsewhereAndBack"; }
};

const InPlaceWait kInPlaceWaits[] = {
    {"DelayOfZero", []() -> Task<void> { co_await Delay(0ms); }},
    {"NegativeDelay", []() -> Task<void> { co_await Delay(-1ms); }},
    {"JoinOfACompletedJob",
     []() -> Task<void> {
       const JobPtr done = Job::Create();
       done->Complete();
       co_await Join(done);
     }},
    {"AwaitOfACompletedDeferred",
     []() -> Task<void> {
       const CompletableDeferred<int> result;
       result.Complete(7);
       co_await result.Await();
     }},
    {"ReceiveOfAQueuedValue",
     []() -> Task<void> {
       const Channel<int> channel(1);
       // Capacity 1 lets the value be queued with no receiver present, so the Receive below finds
       // it at once.
       channel.TrySend(7);
       co_await channel.Receive();
     }},
    {"SendWithRoom",
     []() -> Task<void> {
       const Channel<int> channel(1);
       co_await channel.Send(7);
     }},
    {"SelectWithAReadyClause",
     []() -> Task<void> {
       const Channel<int> channel(1);
       channel.TrySend(7);
       auto receive = channel.OnReceive();
       co_await Select(receive);
     }},
    {"LockOfAFreeMutex",
     []() -> Task<void> {
       Mutex mutex;
       co_await mutex.Lock();
       mutex.Unlock();
     }},
    {"ScopeEndedOnAnotherThreadBeforeItsWaiterSuspended",
     []() -> Task<void> {
       // The empty block runs to its end inside Dispatch, on the other thread. Its scope is
       // therefore over before the waiter has finished suspending, and the view must be renewed
       // all the same.
       co_await WithContext(Context(std::make_shared<ElsewhereAndBack>()), []() -> Task<void> { co_return; });
     }},
    {"EagerTaskThatHasEnded",
     []() -> Task<void> {
       const Context context = co_await CurrentContext();
       // Nothing() has no suspension point, so the eager task is over before it is awaited.
       EagerTask<void> ended(Nothing(), context);
       co_await ended;
     }},
};
INSTANTIATE_TEST_SUITE_P(Waits, InPlaceWaitTest, ::testing::ValuesIn(kInPlaceWaits),
                         [](const auto& info) { return std::string(info.param.name); });

// What waits for nothing outside the task is no resumption: the task's reads keep their view.
TEST(NoWaitTest, AStepThatWaitsForNothingKeepsTheThreadsView) {
  // The counterpart of the table above: the source has moved to 1, but none of these steps waits
  // for an outside event, so the task still reads 0.
  EXPECT_EQ(NumberReadAfter([]() -> Task<void> {
              co_await CurrentContext();
              co_await ContextOfTask();
              co_await CurrentScope();
              co_await EnsureActive();
              co_await Nothing();
            }),
            0);
}

TEST(ScopeTest, VirtualTimeAdvancesOnlyAsFarAsTimersNeed) {
  auto test = TestDispatcher::Create();
  RunBlocking(
      []() -> Task<void> {
        co_await Delay(10ms);
        co_await Delay(5ms);
      },
      Context(test));
  // The two delays follow each other, so the clock stands at 10 + 5 = 15 ms, with no real waiting.
  EXPECT_EQ(test->Now(), Duration(15ms));
}

TEST(ScopeTest, TaskNameAppearsInJobText) {
  auto job = RunTest([](Scope scope) -> Task<JobPtr> {
    co_return scope.Launch([]() -> Task<void> { co_return; },
                           Context(std::make_shared<TaskName>("rete event loop")));
  });
  EXPECT_EQ(job->name(), "rete event loop");
  // The returned pointer keeps the job usable after its scope has ended. By then the child is
  // done, so its text shows the name together with the Completed state.
  EXPECT_NE(job->Text().find("rete event loop{Completed}"), std::string::npos);
}

TEST(ScopeTest, TestDispatcherReportsATaskThatCanNeverFinish) {
  // Nobody completes this job, and no timer or queued work remains that could. The run has to end
  // with an exception instead of hanging.
  EXPECT_THROW(RunTest([]() -> Task<void> { co_await Join(Job::Create()); }), IllegalStateException);
}

TEST(ScopeTest, RunBlockingOnThreadPoolReturnsValue) {
  const int value = RunBlocking(
      []() -> Task<int> {
        co_await Delay(1ms);
        co_return 42;
      },
      Context(dispatchers::Default()));
  EXPECT_EQ(value, 42);
}

TEST(ScopeTest, WithContextSwitchesDispatcherAndComesBack) {
  const auto names = RunBlocking([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto single = SingleThreadDispatcher::Create("worker-x");
    seen.push_back(co_await WithContext(Context(single), []() -> Task<std::string> {
      co_return CurrentThreadInfo().name;
    }));
    // The code after WithContext must no longer be on the worker, even though the block's result
    // was produced there.
    seen.push_back(CurrentThreadInfo().name == "worker-x" ? "still on worker" : "back");
    // The block has ended and this code runs on another thread, so the worker is shut down from
    // outside itself.
    single->Shutdown();
    co_return seen;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"worker-x", "back"}));
}

}  // namespace
}  // namespace quill::runtime
