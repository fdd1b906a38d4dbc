// The rete service on the test dispatcher: the order in which its event loop serves commands and
// changes, the merging of piled-up changes, its life from the first database to the poison, the gate
// that holds observers back until the network has caught up, and the handle's own values.

#include "kernel/rete/impl/gate.h"
#include "kernel/rete/tests/service_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Message(const std::exception_ptr& failure) { return quill::util::MessageOf(failure); }

// Gives nullptr when the call returns normally, so a missing failure shows up as a failed
// comparison. Two exception_ptrs are equal only when they refer to the same exception object,
// which lets tests tell a rethrown poison from another error with the same text.
template <class F>
std::exception_ptr FailureOf(F&& call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Posts an observer of all person names without dependencies: the nullptr stands where
// AFailingCommandEndsTheUseWithItsFailure passes its ContextMatches. The observer is returned so
// that a test can await its started signal.
std::shared_ptr<LoggingObserver> Observe(const RetePtr& rete, int64_t ts, const std::string& name,
                                         const std::shared_ptr<std::vector<std::string>>& log) {
  auto observer = std::make_shared<LoggingObserver>(name, log);
  ReteFuncs::observe(PersonNames().impl, rete, ts, observer, nullptr, std::nullopt);
  return observer;
}

TEST(ReteService, CommandsAreServedBeforeAWaitingChange) {
  HandFeed hand;
  auto log = std::make_shared<std::vector<std::string>>();
  OnTestDispatcher([&]() -> Task<void> {
    auto use = [&](Scope, RetePtr& rete) -> Task<void> {
      hand.newPerson("ann");  // waits in the feed while the commands are posted
      // The block does not suspend between the commit and the last of these calls, so the change
      // and all ten commands are waiting when the event loop next gets a turn.
      for (int i = 0; i < 10; ++i) Observe(rete, 0, "o" + std::to_string(i), log);
      // Keeps the block open until the change at timestamp 1 is processed. The end of the block
      // stops the rete, and the token lines might then never be written.
      co_await ReteReaches(*rete, 1);
    };
    co_await ReteServiceFuncs::rete(hand.feed(), false, false).Use(use);
  });
  // Ten starts and ten token lines. Had the change gone first, ann would be among the initial
  // matches: each start would report 1 and no token line would follow. The assertion is fatal
  // because the loop below indexes up to 19.
  ASSERT_EQ(log->size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ((*log)[i], "o" + std::to_string(i) + " start 0");
    EXPECT_THAT((*log)[10 + i], HasSubstr(" tokens +ann"));
  }
}

TEST(ReteService, ChangesThatPileUpReachTheLoopMerged) {
  HandFeed hand;
  auto log = std::make_shared<std::vector<std::string>>();
  OnTestDispatcher([&]() -> Task<void> {
    auto use = [&](Scope, RetePtr& rete) -> Task<void> {
      // Waiting for the start gets the command out of the way before the first commit, so the rest
      // of the log depends only on how changes are taken from the feed.
      const auto observer = Observe(rete, 0, "o", log);
      co_await observer->started.Await();
      // Both commits are made without suspending, so timestamps 1 and 2 are in the channel
      // together when the loop looks at it.
      hand.newPerson("ann");
      hand.newPerson("bob");
      co_await ReteReaches(*rete, 2);
      // Alone, a change arrives alone.
      hand.newPerson("cid");
      // Waiting for 2 before committing cid, and for 3 after it, keeps cid out of the earlier
      // batch and the rete alive until its tokens are logged.
      co_await ReteReaches(*rete, 3);
    };
    co_await ReteServiceFuncs::rete(hand.feed(), false, false).Use(use);
  });
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0], "o start 0");
  // One line for two changes shows the merge. Either order is right because the asserted matches
  // sit in an unordered set.
  EXPECT_THAT((*log)[1], ::testing::AnyOf("o tokens +ann +bob", "o tokens +bob +ann"));
  EXPECT_EQ((*log)[2], "o tokens +cid");
}

TEST(ReteService, MergedChangeSpansBothAndKeepsEveryDatom) {
  HandFeed hand;
  const quill::openmap::Key<std::string, tendrildb::ChangeScope> keyA("a");
  const quill::openmap::Key<std::string, tendrildb::ChangeScope> keyB("b");
  tendrildb::EntityPtr ann;
  const tendrildb::Change a = hand.commit([&](const tendrildb::ChangeScope& s) {
    ann = P().new_(s, [&](tendrildb::EntityBuilder::Target& t) { t.set(P().name, "ann"); });
    s.meta().set(keyA, std::string("first"));
  });
  const tendrildb::Change b = hand.commit([&](const tendrildb::ChangeScope& s) {
    s.delete_(*ann);
    s.meta().set(keyB, std::string("second"));
  });
  // Called directly on two consecutive changes, with no rete running: a takes the timestamp from 0
  // to 1 and adds ann, b takes it from 1 to 2 and deletes her.
  const tendrildb::Change merged = ReteServiceFuncs::mergeChanges(a, b);
  EXPECT_EQ(merged.dbBefore, a.dbBefore);
  EXPECT_EQ(merged.dbAfter, b.dbAfter);
  // The database's novelty is a set: what b undoes of a cancels, and the merged change carries the
  // net effect from a's start to b's end (here only the timestamp moving from 0 to 2).
  EXPECT_EQ(merged.novelty->size(), 2);
  // Looks only at a's assertions about ann, which b's deletion undoes; the timestamp's datoms
  // belong to another entity and are passed over.
  for (const auto& datom : a.novelty->assertions()) {
    if (datom.eid == ann->eid()) {
      EXPECT_FALSE(merged.novelty->contains(datom));
    }
  }
  // Each change set a key of its own, so finding both shows that the merge joins the two metas
  // instead of taking one side's.
  EXPECT_EQ(merged.meta.get(keyA), std::optional<std::string>("first"));
  EXPECT_EQ(merged.meta.get(keyB), std::optional<std::string>("second"));
}

TEST(ReteService, EndOfTheUserBlockPoisonsTheStateAndClosesTheCommands) {
  HandFeed hand;
  RetePtr kept;
  OnTestDispatcher([&]() -> Task<void> {
    auto use = [&](Scope, RetePtr& rete) -> Task<int> {
      // TimestampedDb hands out one static database, the same one the feed starts from, so the
      // block already sees a usable state on entry, before any commit.
      EXPECT_EQ(ReteFuncs::dbOrThrow(rete->reteState().Get()), TimestampedDb());
      // The handle outlives the Use, which is what allows the stopped state to be examined below.
      kept = rete;
      co_return 7;
    };
    EXPECT_EQ(co_await ReteServiceFuncs::rete(hand.feed(), false, false).Use(use), 7);
  });
  const ReteState state = kept->reteState().Get();
  // Fatal, because the std::get on the next line would throw on any other alternative.
  ASSERT_TRUE(std::holds_alternative<ReteState::Poison>(state.value));
  const auto poison = std::get<ReteState::Poison>(state.value).poison;
  // A block that returns normally also leaves a poison behind, and its kind is a cancellation
  // rather than an error.
  EXPECT_TRUE(quill::runtime::IsCancellation(poison));
  // dbOrThrow throws exactly the poison.
  EXPECT_EQ(FailureOf([&] { ReteFuncs::dbOrThrow(state); }), poison);
  EXPECT_EQ(FailureOf([&] { kept->dbSource()->latest(); }), poison);
  // The failure comes straight out of the observe call, not later through the observer. It is a
  // new error that carries the poison as its cause, unlike dbOrThrow and latest, which throw the
  // poison itself.
  const auto dead = FailureOf([&] { ReteFuncs::observe(PersonNames().impl, kept, 0, std::make_shared<RecordingObserver>(), nullptr, std::nullopt); });
  EXPECT_EQ(Message(dead), "Rete is dead");
  EXPECT_EQ(quill::util::CauseOf(dead), poison);
}

TEST(ReteService, EndOfTheFeedStopsTheReteButNotTheBlock) {
  HandFeed hand;
  std::vector<std::string> seen;
  OnTestDispatcher([&]() -> Task<void> {
    auto use = [&](Scope, RetePtr& rete) -> Task<void> {
      hand.end();
      auto poisoned = [](const ReteState& s) { return std::holds_alternative<ReteState::Poison>(s.value); };
      // Waits for the poison while the block is still open, so it can only stem from the closed
      // feed and not from the end of the block.
      const ReteState state = co_await rete->reteState().Watch().First(poisoned);
      seen.push_back(Message(std::get<ReteState::Poison>(state.value).poison));
      seen.push_back("block still runs");
    };
    // Returns without throwing: a feed closed without a cause does not fail the Use.
    co_await ReteServiceFuncs::rete(hand.feed(), false, false).Use(use);
  });
  EXPECT_THAT(seen, ElementsAre("rete is terminating", "block still runs"));
}

TEST(ReteService, AFailingCommandEndsTheUseWithItsFailure) {
  HandFeed hand;
  RetePtr kept;
  std::exception_ptr failure;
  OnTestDispatcher([&]() -> Task<void> {
    auto use = [&](Scope, RetePtr& rete) -> Task<void> {
      kept = rete;
      // A dependency of another network makes observeQuery fail inside the loop.
      auto foreign = std::make_shared<const impl::ObservableMatch>(impl::NodeId::Of(0, 0), nullptr,
                                                                   std::make_shared<ValueMatch>(AnyValue(1)));
      auto matches = std::make_shared<ContextMatches>(std::vector<MatchPtr>{foreign});
      ReteFuncs::observe(PersonNames().impl, rete, 0, std::make_shared<RecordingObserver>(), matches, std::nullopt);
      // The block never ends by itself. Only the failure of the loop can cancel it, so reaching
      // the catch below shows that the failure gets through to the waiting block.
      co_await quill::runtime::AwaitCancellation();
    };
    try {
      co_await ReteServiceFuncs::rete(hand.feed(), false, false).Use(use);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_THAT(Message(failure), StartsWith("Dependencies belong to another instance of rete network"));
  const ReteState state = kept->reteState().Get();
  ASSERT_TRUE(std::holds_alternative<ReteState::Poison>(state.value));
  // The same failure is seen from both sides: thrown out of the Use, and kept as the poison for
  // whoever still holds the handle.
  EXPECT_EQ(Message(std::get<ReteState::Poison>(state.value).poison), Message(failure));
}

// Once the rete has stopped, the observation forms fail at once instead of waiting for token sets
// that never come, and a stream that is open is woken.
TEST(ReteService, StoppedReteFailsObservationFormsWithReteIsDead) {
  HandFeed hand;
  std::vector<std::string> outcomes;
  OnTestDispatcher([&]() -> Task<void> {
    auto use = [&](Scope scope, RetePtr& rete) -> Task<void> {
      // The observation forms below take no rete argument, so the rete has to travel in the
      // context, next to the database source.
      const auto context = hand.context() + rt::Context(std::const_pointer_cast<Rete>(rete));
      auto open = [&]() -> Task<void> {
        try {
          co_await ReteFuncs::tokenSetsFlow(PersonNames().impl).Collect([](TokenSet) {});
        } catch (...) {
          outcomes.push_back("open stream: " + Message(std::current_exception()));
        }
      };
      // Opened before the feed ends, to cover a stream that is already collecting as well as forms
      // that are called afterwards.
      const auto openStream = scope.Launch(open, rt::LaunchOptions(context));
      auto forms = [&]() -> Task<void> {
        co_await ReteReaches(*rete, 0);
        hand.end();
        // Returns only if the stop wakes the open stream; a stream left waiting would hang the
        // test here. It also makes the stream's outcome the first in the list.
        co_await rt::Join(openStream);
        // Each form has its own try block, so that the failure of one does not skip the next. A
        // form that returned normally would add no outcome and the final comparison would fail.
        try {
          co_await ReteFuncs::tokensFlow(PersonNames().impl).First();
        } catch (...) {
          outcomes.push_back("tokensFlow: " + Message(std::current_exception()));
        }
        try {
          auto block = [](Scope, std::string) -> Task<void> { co_return; };
          co_await ReteFuncs::launchOnEach(PersonNames(), block);
        } catch (...) {
          outcomes.push_back("launchOnEach: " + Message(std::current_exception()));
        }
        try {
          auto block = [](Scope) -> Task<int> { co_return 1; };
          co_await ReteFuncs::withPredicate(PersonNames(), block);
        } catch (...) {
          outcomes.push_back("withPredicate: " + Message(std::current_exception()));
        }
      };
      co_await rt::WithContext(context, forms);
    };
    co_await ReteServiceFuncs::rete(hand.feed(), false, false).Use(use);
  });
  EXPECT_THAT(outcomes, ElementsAre("open stream: Rete is dead", "tokensFlow: Rete is dead", "launchOnEach: Rete is dead",
                                    "withPredicate: Rete is dead"));
}

TEST(ReteService, GetReteNamesTheContextWithoutOne) {
  const rt::Context context(std::make_shared<rt::TaskName>("lonely"));
  const auto failure = FailureOf([&] { ReteFuncs::getRete(context); });
  EXPECT_EQ(Message(failure), "no Rete on context " + context.Text());
  EXPECT_THAT(Message(failure), HasSubstr("lonely"));
}

TEST(ReteHandle, SourcesCompareByStateVariableAndPrintAsTheHandle) {
  // Two variables with the same database inside: a difference between a and c can then come only
  // from the variable, not from its content.
  auto state = std::make_shared<const ReteStateVar>(ReteState::OfDb(TimestampedDb()));
  auto other = std::make_shared<const ReteStateVar>(ReteState::OfDb(TimestampedDb()));
  const ReteDbSource a(state);
  const ReteDbSource b(state);
  const ReteDbSource c(other);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_FALSE(a == c);
  EXPECT_THAT(a.debugName(), StartsWith("rete "));
  EXPECT_NE(a.debugName(), c.debugName());
  EXPECT_THAT(a.Text(), StartsWith("ReteDbSource(reteState="));
  EXPECT_EQ(a.latest(), TimestampedDb());

  // A handle put together by hand, with no event loop behind it; only its text is examined.
  const Rete rete(false, rt::Channel<ReteCommand>(rt::kUnlimited), state, std::make_shared<const ReteDbSource>(state),
                  rt::Job::Create());
  EXPECT_THAT(rete.Text(), StartsWith("Rete(abortOnError=false, commands="));
  EXPECT_THAT(rete.Text(), HasSubstr(", dbSource=ReteDbSource(reteState="));
  EXPECT_THAT(ReteState::OfDb(TimestampedDb()).Text(), StartsWith("Db(db="));
  EXPECT_EQ(ReteState::OfPoison(std::make_exception_ptr(quill::util::Error("why"))).Text(), "Poison(poison=why)");
}

// The gate over a real network, fed by hand.
class GateTest : public ::testing::Test {
 protected:
  GateTest() : state_(Logged(ReteState::OfDb(TimestampedDb()))), network_(state_, false, false), gate_(state_, network_) {}
  // Returns the state unchanged. It runs inside the initializer of state_, so the logger is
  // installed before the network and the gate are constructed.
  static ReteState Logged(ReteState state) {
    InstallLogger();
    return state;
  }

  // ts is the timestamp the network must have reached before the observer starts. Tests that
  // remove the observer later pass their own id; the others get a fresh one.
  std::shared_ptr<LoggingObserver> add(int64_t ts, const std::string& name, ObserverIdPtr id = nullptr) {
    auto observer = std::make_shared<LoggingObserver>(name, log_);
    gate_.command(AddObserver{ts, {}, PersonNames().impl, std::nullopt, id ? id : std::make_shared<ObserverId>(), observer});
    return observer;
  }
  tendrildb::EntityPtr commit(const std::string& name) {
    tendrildb::EntityPtr made;
    propagate(hand_.commit([&](const tendrildb::ChangeScope& s) {
      made = P().new_(s, [&](tendrildb::EntityBuilder::Target& t) { t.set(P().name, name); });
    }));
    return made;
  }
  void propagate(const tendrildb::Change& change) {
    // The hand feed's channel is not read here: the gate gets each change directly.
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(change.dbAfter));
    gate_.propagateChange(change);
  }

  HandFeed hand_;
  // Must stay declared before network_ and gate_, and network_ before gate_: members are
  // constructed in this order, and each is built from those above it.
  ReteStateVar state_;
  impl::ReteNetworkImpl network_;
  impl::PostponedVarsImpl gate_;
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(GateTest, ObserversAheadOfTheNetworkWaitForTheChangeThatReachesThem) {
  add(0, "now");
  add(3, "three");
  add(5, "five");
  // The network stands at 0, so only the first observer starts at once; those for 3 and 5 are
  // held.
  EXPECT_THAT(*log_, ElementsAre("now start 0"));
  EXPECT_EQ(gate_.postponedCount(), 2u);
  commit("a");
  commit("b");
  commit("c");  // reaches 3: the observer at 3 starts right after its propagation
  commit("d");  // 4 releases nothing more
  EXPECT_EQ(gate_.postponedCount(), 1u);
  // The observer at 3 gets a, b and c as its initial matches and no token for c, so nothing
  // reaches it twice. Its first tokens are those of d.
  EXPECT_THAT(*log_, ElementsAre("now start 0", "now tokens +a", "now tokens +b", "now tokens +c", "three start 3",
                                 "now tokens +d", "three tokens +d"));
  commit("e");
  EXPECT_EQ(gate_.postponedCount(), 0u);
  EXPECT_EQ(log_->back(), "five start 5");
}

TEST_F(GateTest, RemovalDropsPostponedAndClosesLiveObservers) {
  const auto postponed = std::make_shared<ObserverId>();
  const auto live = std::make_shared<ObserverId>();
  // The network is at 0, so this one is postponed and never becomes a terminal.
  add(2, "later", postponed);
  add(0, "live", live);
  EXPECT_EQ(gate_.terminals().size(), 1u);
  gate_.command(RemoveObserver{postponed});
  EXPECT_EQ(gate_.postponedCount(), 0u);
  EXPECT_EQ(gate_.terminals().size(), 1u);  // untouched by the postponed one
  gate_.command(RemoveObserver{live});
  EXPECT_TRUE(gate_.terminals().empty());
  gate_.command(RemoveObserver{live});  // an id it no longer knows
  // Takes the network to 2, the timestamp the removed observer was waiting for. Had it been kept,
  // it would log a start here, and a live observer still attached would log tokens.
  commit("a");
  commit("b");
  EXPECT_THAT(*log_, ElementsAre("live start 0"));
}

TEST_F(GateTest, ObserverLeavesTheTerminalsWhenTheNetworkClosesItsScope) {
  const tendrildb::EntityPtr ann = commit("ann");
  const auto holder = std::make_shared<RecordingObserver>();
  // Timestamp 0 already lies behind the network, which ann's commit took to 1, so the observer
  // starts at once with ann as its initial match.
  gate_.command(AddObserver{0, {}, PersonNames().impl, std::nullopt, std::make_shared<ObserverId>(), holder});
  ASSERT_EQ(holder->initial().size(), 1u);
  // An observer that depends on the match of ann is closed by the network when ann goes.
  const std::vector<MatchPtr> dependencies{holder->initial()[0]};
  gate_.command(AddObserver{0, dependencies, PersonNames().impl, std::nullopt, std::make_shared<ObserverId>(),
                            std::make_shared<RecordingObserver>()});
  EXPECT_EQ(gate_.terminals().size(), 2u);
  propagate(hand_.commit([&](const tendrildb::ChangeScope& s) { s.delete_(*ann); }));
  // The holder stays although its own match was retracted, since it has no dependencies; only the
  // observer that depended on ann is gone.
  EXPECT_EQ(gate_.terminals().size(), 1u);
}

TEST(ReteLogger, IsMadeOnceForAllThreads) {
  InstallLogger();
  // Each thread writes its own slot, and the slots are read only after both joins, so no lock is
  // needed.
  const quill::util::logging::KLogger* seen[2] = {nullptr, nullptr};
  std::thread first([&] { seen[0] = &Rete::logger(); });
  std::thread second([&] { seen[1] = &Rete::logger(); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &ReteLog::logger());
}

}  // namespace
