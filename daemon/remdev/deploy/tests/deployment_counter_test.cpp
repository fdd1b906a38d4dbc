// The connection counter: its counts and generations, the idle time-out in virtual time (restarted by
// every hold, never reached while something holds the session), close, expectations of a thin client,
// and one idle time-out of 1 s in real time, awaited through the callback.

#include "daemon/remdev/deploy/connection_counter.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

namespace rt = quill::runtime;
using namespace std::chrono_literals;
using counter_state::Closed;
using counter_state::Open;
using app::logger::Level;

// A counter on a test dispatcher: virtual time moves only when the test moves it.
struct VirtualCounter : ::testing::Test {
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  // The dispatcher, the scope and the counter depend on one another in this order, and so must
  // their declarations.
  std::shared_ptr<rt::TestDispatcher> dispatcher = rt::TestDispatcher::Create();
  rt::Scope scope = rt::MakeScope(rt::Context(dispatcher));
  int expired = 0;
  // An idle time-out of 1 s; the callback counts its runs, so that a second one would be noticed.
  ConnectionCounter counter{scope, 1s, [this]() -> rt::Task<void> {
                              ++expired;
                              co_return;
                            }};

  ~VirtualCounter() override {
    // The members are still alive here. Cancelling and then draining lets the suspended coroutines
    // unwind before the counter and the values they refer to are destroyed.
    scope.job()->Cancel();
    dispatcher->RunUntilIdle();
  }
  CounterState state() const { return counter.state().Get(); }
  // Attaches through withConnection until `leave` completes.
  rt::CompletableDeferred<void> hold(bool client) {
    rt::CompletableDeferred<void> leave;
    // Holds a copy of the deferred that shares its completion with the one returned, so completing
    // that one ends the block and gives the hold back.
    auto block = [leave]() -> rt::Task<void> { co_await leave.Await(); };
    auto attached = [this, client, block]() -> rt::Task<void> { co_await counter.withConnection(client, block); };
    scope.Launch(attached);
    // Runs what is ready without moving the time, so the hold is already counted when this method
    // returns.
    dispatcher->RunCurrent();
    return leave;
  }
};

TEST_F(VirtualCounter, HoldsMoveTheCountsAndTheGeneration) {
  EXPECT_EQ(state(), CounterState(Open{0, 0, 0}));
  EXPECT_EQ(counter.clients(), 0);
  EXPECT_TRUE(counter.tryAcquire(true));
  EXPECT_TRUE(counter.tryAcquire(false));
  // Both holds count, but only the one acquired with `true` is a client: count 2, clients 1. Each
  // acquire has raised the generation by one.
  EXPECT_EQ(state(), CounterState(Open{2, 1, 2}));
  counter.release(true);
  counter.release(false);
  // Releases raise the generation too. The counts are back at 0, yet 4 shows that holds came and
  // went.
  EXPECT_EQ(state(), CounterState(Open{0, 0, 4}));
  EXPECT_EQ(quill::records::ValueText(state()), "Open(count=0, clients=0, generation=4)");
}

TEST_F(VirtualCounter, ClosesOneIdleTimeOutAfterTheWatchStartedAndRunsTheCallbackOnce) {
  dispatcher->AdvanceTimeBy(5s);
  EXPECT_TRUE(std::holds_alternative<Open>(state())) << "an idle watch that was not started closes nothing";
  counter.start();
  // A second start must not add another watch; the callback is still expected to run once.
  counter.start();
  // Lets the watch begin its wait now, so the time-out is measured from here and not from the 5 s
  // that passed before.
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(999ms);
  EXPECT_TRUE(std::holds_alternative<Open>(state()));
  dispatcher->AdvanceTimeBy(1ms);
  EXPECT_EQ(state(), CounterState(Closed{0, 0}));
  EXPECT_EQ(expired, 1);
  dispatcher->AdvanceTimeBy(10s);
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(counter.tryAcquire(false));
  EXPECT_FALSE(counter.expectClient("[IU 1] frontend launch"));
}

TEST_F(VirtualCounter, EveryHoldRestartsTheWaitAndAHeldSessionNeverCloses) {
  counter.start();
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(600ms);
  // A client that comes and goes at 600 ms: two changes, hence generation 2, and the wait begins
  // anew.
  hold(true).Complete();
  dispatcher->RunCurrent();
  EXPECT_EQ(state(), CounterState(Open{0, 0, 2}));
  // Now at 1599 ms in all; without the restart the counter would have closed at 1000 ms.
  dispatcher->AdvanceTimeBy(999ms);
  EXPECT_TRUE(std::holds_alternative<Open>(state())) << "the wait restarted at the detachment";
  // A hold that is not a client keeps the session open just as well.
  auto controller = hold(false);
  dispatcher->AdvanceTimeBy(24h);
  EXPECT_EQ(state(), CounterState(Open{1, 0, 3}));
  controller.Complete();
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(1s);
  EXPECT_EQ(state(), CounterState(Closed{0, 0}));
  EXPECT_EQ(expired, 1);
}

TEST_F(VirtualCounter, CloseIsFinalCancelsTheWatchAndRefusesNewHolds) {
  counter.start();
  dispatcher->RunCurrent();
  auto client = hold(true);
  counter.close();
  counter.close();
  // Closing does not drop the existing hold: the counts are carried into the closed state and
  // still go down when the client leaves.
  EXPECT_EQ(state(), CounterState(Closed{1, 1}));
  client.Complete();
  dispatcher->RunCurrent();
  EXPECT_EQ(state(), CounterState(Closed{0, 0})) << "the closed counts follow releases";
  dispatcher->AdvanceTimeBy(1h);
  // The callback belongs to the idle time-out; an explicit close does not run it.
  EXPECT_EQ(expired, 0);

  bool ran = false;
  // Empty until withConnection returns, which tells a refusal (false) from a call that never came
  // back.
  std::optional<bool> attached;
  auto block = [&]() -> rt::Task<void> {
    ran = true;
    co_return;
  };
  auto attach = [&]() -> rt::Task<void> { attached = co_await counter.withConnection(true, block); };
  scope.Launch(attach);
  dispatcher->RunCurrent();
  EXPECT_EQ(attached, false);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(counter.expectClient("[IU 1] frontend launch"));
  EXPECT_TRUE(logs->messages(Level::WARN).empty());
}

TEST_F(VirtualCounter, AnExpectationWithoutClientWarnsAfterTheTimeOutThenTheCounterClosesOneTimeOutLater) {
  counter.start();
  dispatcher->RunCurrent();
  EXPECT_TRUE(counter.expectClient("[IU 1] frontend launch"));
  // The expectation itself is a hold, without being a client, so the counter cannot close while a
  // client is awaited.
  EXPECT_EQ(state(), CounterState(Open{1, 0, 1}));
  dispatcher->RunCurrent();
  dispatcher->AdvanceTimeBy(1s);
  EXPECT_EQ(logs->messages(Level::WARN), std::vector<std::string>{"[IU 1] frontend launch: no Velmora Client connected in 1s"});
  // Giving up releases the hold, which raises the generation to 2 and restarts the idle wait: the
  // counter closes 2 s after the expectation began.
  EXPECT_EQ(state(), CounterState(Open{0, 0, 2}));
  dispatcher->AdvanceTimeBy(999ms);
  EXPECT_TRUE(std::holds_alternative<Open>(state()));
  dispatcher->AdvanceTimeBy(1ms);
  EXPECT_EQ(state(), CounterState(Closed{0, 0}));
}

TEST_F(VirtualCounter, AClientArrivingEndsTheExpectationAtOnceWithoutWarning) {
  EXPECT_TRUE(counter.expectClient("[IU 1] frontend launch"));
  dispatcher->RunCurrent();
  auto client = hold(true);
  dispatcher->RunCurrent();
  // Only the client's own hold is left; the one of the expectation has been given back.
  EXPECT_EQ(counter.count(), 1);
  EXPECT_EQ(counter.clients(), 1);
  // Far beyond the time-out, so a wait that was still running would have logged its warning.
  dispatcher->AdvanceTimeBy(5s);
  EXPECT_TRUE(logs->messages(Level::WARN).empty());

  EXPECT_TRUE(counter.expectClient("[IU 1] second launch"));
  dispatcher->RunCurrent();
  EXPECT_EQ(counter.count(), 1) << "a client already there ends the expectation at once";
  // Closing and letting the client go leaves no coroutine waiting when the test ends.
  counter.close();
  client.Complete();
  dispatcher->RunCurrent();
}

TEST_F(VirtualCounter, AFailingBlockGivesItsHoldBack) {
  auto failing = []() -> rt::Task<int> {
    throw quill::util::IllegalStateException("block failed");
    // Never reached, but the co_return makes this lambda a coroutine, so the exception arises when
    // the task is awaited and not when it is called.
    co_return 0;
  };
  std::string failure;
  auto attach = [&]() -> rt::Task<void> {
    try {
      co_await counter.withConnection(true, failing);
    } catch (const quill::util::IllegalStateException& e) {
      failure = e.what();
    }
  };
  scope.Launch(attach);
  dispatcher->RunCurrent();
  EXPECT_EQ(failure, "block failed");
  // Generation 2 stands for the acquire and the release, which happened although the block threw.
  EXPECT_EQ(state(), CounterState(Open{0, 0, 2}));
}

TEST(ConnectionCounterTest, TheDefaultIdleTimeOutIsOneMinute) {
  EXPECT_EQ(ConnectionCounter::defaultIdleTimeout, 60s);
}

TEST(ConnectionCounterTest, ARealOneSecondTimeOutClosesTheCounterThroughItsCallback) {
  rt::RunBlocking(
      [&]() -> rt::Task<void> {
        rt::CompletableDeferred<void> expired;
        const rt::Scope scope = co_await rt::CurrentScope();
        // The callback keeps its own copy of the deferred, which shares the completion awaited
        // below.
        ConnectionCounter counter(scope, 1s, [expired]() -> rt::Task<void> {
          expired.Complete();
          co_return;
        });
        counter.start();
        co_await expired.Await();
        // The state is already closed when the callback runs, so it can be read without a further
        // wait.
        EXPECT_EQ(counter.state().Get(), CounterState(Closed{0, 0}));
      },
      rt::Context(rt::dispatchers::Default()));
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
