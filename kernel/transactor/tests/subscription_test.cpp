// Subscription transitions and texts, the per-collection restart after a gap, TheEnd, and subscribe
// against a real kernel.

#include "kernel/transactor/tests/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::testing;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::Change;
using tendrildb::ChangeScope;

// A change whose dbAfter is a database of its own.
Change FakeChange() {
  // `dbAfter` shares the index and cache of `dbBefore` but is a separate object, so tests can tell
  // by pointer which change a database came from.
  const auto base = tendrildb::DB::EMPTY();
  return Change{base, std::make_shared<const tendrildb::DB>(base->index(), base->queryCache()), nullptr, {}};
}

// Names the event's alternative so that a mismatch prints readably; an empty optional becomes
// "nothing".
std::string Kind(const std::optional<SubscriptionEvent>& e) {
  if (!e) return "nothing";
  return std::holds_alternative<First>(*e) ? "First" : std::holds_alternative<Next>(*e) ? "Next" : "Reset";
}

// Runs one transition per row, so a new rule for a state and an event can be pinned by adding a
// row.
TEST(SubscriptionState, TransitionsAndTexts) {
  const Change change = FakeChange();
  struct Case {
    SubscriptionState before;
    TransactorEvent event;
    std::string emitted;
    std::string after;
  };
  // Active(7) followed by Init goes back to ts=0, so Init starts over from a running state too. A
  // repeated 4 after 4 counts as a gap just like a jump to 9.
  const Case cases[] = {
      {SubscriptionState::Initial(), Init{0, change.dbBefore}, "First", "Active(ts=0)"},
      {SubscriptionState::Active(7), Init{0, change.dbBefore}, "First", "Active(ts=0)"},
      {SubscriptionState::Initial(), SequentialChange{3, change}, "First", "Active(ts=3)"},
      {SubscriptionState::Active(4), SequentialChange{5, change}, "Next", "Active(ts=5)"},
      {SubscriptionState::Active(4), SequentialChange{9, change}, "nothing", "Overflow"},
      {SubscriptionState::Active(4), SequentialChange{4, change}, "nothing", "Overflow"},
      {SubscriptionState::Overflow(), SequentialChange{9, change}, "Reset", "Active(ts=9)"},
  };
  for (const auto& c : cases) {
    const auto step = c.before.On(c.event);
    EXPECT_EQ(Kind(step.emitted), c.emitted) << c.before.Text() << " " << Text(c.event);
    EXPECT_EQ(step.next.Text(), c.after) << c.before.Text() << " " << Text(c.event);
    if (step.emitted) {
      // Compares pointers: Init hands on its own database, here `dbBefore`, while a change hands
      // on the one it led to.
      EXPECT_EQ(DbOf(*step.emitted), std::holds_alternative<Init>(c.event) ? change.dbBefore : change.dbAfter);
    }
  }
  EXPECT_EQ(SubscriptionState::Initial().Text(), "Initial");
  EXPECT_EQ(SubscriptionState::Overflow().Text(), "Overflow");
  EXPECT_TRUE(SubscriptionState::Active(2) == SubscriptionState::Active(2));
  EXPECT_FALSE(SubscriptionState::Active(2) == SubscriptionState::Active(3));
  EXPECT_EQ(Text(TransactorEvent{SequentialChange{1, change}}), "SequentialChange(timestamp=1, change=" + change.toString() + ")");
  EXPECT_EQ(Text(SubscriptionEvent{Next{change}}), "Next(change=" + change.toString() + ")");
}

// Follows `dropped`, which TryEmit appends to and does not clear, so each expectation lists
// everything let go of so far.
TEST(Broadcast, KeepsWhatACollectorStillNeedsAndHandsTheRestToTheEmitterOldestFirst) {
  // Room for three values, which is why 3, 4 and 5 fit below and 6 does not.
  Broadcast<int> broadcast(3);
  std::vector<int> dropped;
  // Nobody collects: only the newest stays, for the replay.
  for (int v : {1, 2}) broadcast.TryEmit(v, dropped);
  EXPECT_EQ(dropped, (std::vector<int>{1}));

  std::vector<int> got;
  // Holds the collector inside its first value, so that the emits below pile up behind it in a
  // known way.
  quill::runtime::CompletableDeferred<void> gate;
  quill::runtime::CompletableDeferred<void> sawSix;
  quill::runtime::CompletableDeferred<void> sawSeven;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    auto collect = [&]() -> Task<void> {
      co_await broadcast.AsFlow().Collect([&](int v) -> Task<void> {
        got.push_back(v);
        if (got.size() == 1) co_await gate.Await();
        if (v == 6) sawSix.Complete();
        if (v == 7) sawSeven.Complete();
      });
    };
    Scope scope = co_await quill::runtime::CurrentScope();
    auto job = scope.Launch(collect, quill::runtime::Start::kUndispatched);
    // The collector took the replayed 2 and waits: from 3 on, everything is kept while it fits.
    for (int v : {3, 4, 5}) broadcast.TryEmit(v, dropped);
    // The 2 goes although the collector is still busy with it: it was already handed over, and 3
    // has taken its place for the replay.
    EXPECT_EQ(dropped, (std::vector<int>{1, 2}));
    broadcast.TryEmit(6, dropped);
    // With 3, 4 and 5 kept, 6 pushes out the oldest. The collector has not had 3 yet and will miss
    // it.
    EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3}));
    gate.Complete();
    co_await sawSix.Await();
    // The collector has had everything up to 6: those go as soon as 7 can be replayed in their place.
    broadcast.TryEmit(7, dropped);
    EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    co_await sawSeven.Await();
    // Collecting a broadcast does not end by itself, so the job has to be cancelled before the
    // surrounding RunBlocking can finish.
    job->Cancel();
    co_await quill::runtime::Join(job);
  });
  // The missing 3 is the value that was pushed out while the collector stood at the gate.
  EXPECT_EQ(got, (std::vector<int>{2, 4, 5, 6, 7}));
  broadcast.TryEmit(8, dropped);
  // The collector is gone, so again only the newest value stays: 8 replaces 7 at once.
  EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(broadcast.Newest(), 8);
}

// Emits timestamps 4, 5, 6, 9 and 10. The jump from 6 to 9 has to give one Reset, after which 10
// continues as Next.
TEST(LogSubscription, AGapRestartsTheCollectionWithAResetOfTheNewest) {
  // The capacity is far above the number of events, so the gap comes from the timestamps alone and
  // not from values pushed out.
  Broadcast<TransactorEvent> broadcast(100);
  std::vector<Change> changes;
  // One change for each timestamp from 0 to 10, so the index into `changes` is the timestamp it is
  // sent with.
  for (int i = 0; i <= 10; ++i) changes.push_back(FakeChange());
  // Sent before anyone collects, so it reaches the collector as the replayed value and becomes its
  // First.
  broadcast.TryEmit(SequentialChange{4, changes[4]});
  std::vector<std::string> got;
  quill::runtime::CompletableDeferred<void> allSeen;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    auto events = SubscriptionFuncs::logSubscription(broadcast.AsFlow());
    auto collect = [&]() -> Task<void> {
      co_await events.Collect([&](SubscriptionEvent e) {
        got.push_back(Kind(e));
        if (got.size() == 5) allSeen.Complete();
        if (std::holds_alternative<Reset>(e)) {
          // The change that revealed the gap is not lost: the new collection gets 9 replayed and
          // delivers its database.
          EXPECT_EQ(std::get<Reset>(e).db, changes[9].dbAfter);
        }
      });
    };
    Scope scope = co_await quill::runtime::CurrentScope();
    auto job = scope.Launch(collect, quill::runtime::Start::kUndispatched);
    for (int ts : {5, 6, 9, 10}) {
      broadcast.TryEmit(SequentialChange{ts, changes[ts]});
      // Gives the collector its turns between emits. After 9 it has to abort and collect again
      // while 9 is still the newest; were 10 already there, the replay would be 10 and the last
      // Next would be missing.
      co_await quill::runtime::Yield();
      co_await quill::runtime::Yield();
    }
    co_await allSeen.Await();
    job->Cancel();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"First", "Next", "Next", "Reset", "Next"}));
}

// Checks that the end arrives as a cancellation, so that it ends a collecting task as cancelled,
// with the original reason kept as its cause.
TEST(LogSubscription, TheEndFailsTheStreamWithItsReason) {
  Broadcast<TransactorEvent> broadcast(4);
  const auto reason = std::make_exception_ptr(quill::util::IllegalStateException("gone"));
  // Emitted before the collection starts, so a subscriber that comes after the end learns of it
  // through the replay.
  broadcast.TryEmit(TheEnd{reason});
  std::exception_ptr failure;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    try {
      co_await SubscriptionFuncs::logSubscription(broadcast.AsFlow()).Collect([](SubscriptionEvent) {});
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(quill::runtime::IsCancellation(failure));
  EXPECT_EQ(MessageOf(failure), "Transactor is terminated");
  // Comparing exception_ptrs asks for the same exception object, not merely one with an equal
  // message.
  EXPECT_EQ(quill::util::CauseOf(failure), reason);
}

// Runs the subscriber once to a normal return and once to a throw, because the channels have to be
// closed after both.
TEST(Subscribe, DeliversFirstThenChangesInOrderAndClosesTheChannelsAfter) {
  for (const bool throws : {false, true}) {
    InKernel([&](Scope, TransactorPtr t) -> Task<void> {
      // One change before subscribing puts the opening database at timestamp 1, so it cannot be
      // mistaken for the initial one.
      co_await ChangeFuncs::change([](const ChangeScope& s) { NewItem(s, "before"); });
      // Carries the subscriber's channel out of its scope, to look at it after `subscribe` has
      // returned.
      quill::runtime::Channel<Change> kept;
      std::vector<int64_t> timestamps;
      std::exception_ptr failure;
      try {
        auto subscriber = [&](Scope scope, DbPtr first, quill::runtime::Channel<Change> changes) -> Task<int> {
          kept = changes;
          timestamps.push_back(TimestampFuncs::timestamp(first));
          // Submits from a task of its own, so the changes are made while the subscriber is
          // already receiving.
          auto submit = [&]() -> Task<void> {
            for (int i = 0; i < 3; ++i) co_await ChangeFuncs::change([&](const ChangeScope& s) { NewItem(s, std::to_string(i)); });
          };
          scope.Launch(submit);
          // The three changes must arrive as 2, 3 and 4, directly after the opening 1, with none
          // skipped or repeated.
          for (int i = 0; i < 3; ++i) timestamps.push_back(TimestampFuncs::timestamp((co_await changes.Receive()).dbAfter));
          if (throws) throw quill::util::IllegalStateException("subscriber failed");
          co_return 7;
        };
        // An unbounded channel lets the log collector send without waiting for the subscriber. In
        // the throwing case the comparison is not reached and the exception goes to the catch
        // below.
        EXPECT_EQ(co_await SubscriptionFuncs::subscribe(t, quill::runtime::kUnlimited, subscriber), 7);
      } catch (...) {
        failure = std::current_exception();
      }
      EXPECT_EQ(timestamps, (std::vector<int64_t>{1, 2, 3, 4}));
      // The subscriber's own exception has to come out, not the termination error with which the
      // channels are closed afterwards.
      EXPECT_EQ(failure ? MessageOf(failure) : "", throws ? "subscriber failed" : "");
      auto late = kept.ReceiveCatching();
      auto result = co_await late;
      // All three changes were received, so nothing is buffered any more and the receive reports
      // the closed channel together with its cause.
      EXPECT_TRUE(result.IsClosed());
      EXPECT_EQ(MessageOf(result.Cause()), "subscription terminated, is subscription being consumed out of scope?");
    });
  }
}

}  // namespace
