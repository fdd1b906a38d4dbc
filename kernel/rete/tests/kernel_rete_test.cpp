// The rete over a real transactor: withRete and its entity, one task per match, blocks bound to
// matches (their results, texts and nested cancellation), catching up, the spin change interceptor
// and the kernel helpers built on the rete.

#include "kernel/rete/tests/kernel_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;
using ::quill::kernel::testing::Recorded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tendrildb::EntityPtr;
using namespace std::chrono_literals;

// A block that reports its start and its end (with the message of what ended it) on a channel.
struct Events {
  rt::Channel<std::string> channel{rt::kUnlimited};
  auto block() {
    return [this](Scope, EntityPtr item) -> Task<void> {
      const std::string name = I().name.getValue(*item);
      channel.TrySend("start " + name);
      try {
        co_await rt::AwaitCancellation();
      } catch (const rt::CancellationException& e) {
        channel.TrySend("end " + name + ": " + e.what());
        throw;
      }
    };
  }
  Task<std::string> next() { co_return co_await channel.Receive(); }
};

std::vector<EntityPtr> ReteEntities(const DbPtr& db) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  return ReteEntityType::get().all();
}

TEST(WithRete, RunsTheBodyWithTheAnnouncedReteAndRetractsItAfterwards) {
  RetePtr seen;
  DbPtr after;
  const int result = InUniqueKernel([&](Scope, TransactorPtr t) -> Task<int> {
    auto body = [&](Scope) -> Task<int> {
      const rt::Context context = co_await rt::CurrentContext();
      seen = context.Get<Rete>();
      const auto matches = context.Get<ContextMatches>();
      EXPECT_TRUE(matches && matches->matches().empty());
      const EntityPtr announced = co_await ReteFuncs::asValuesFlow(QueriesFuncs::each(ReteEntityType::get())).First();
      EXPECT_EQ(ReteEntityType::get().rete.getValue(*announced)->rete(), seen);
      EXPECT_EQ(ReteEntityType::get().kernel.getValue(*announced)->kernel(), t);
      co_return 42;
    };
    const int value = co_await ReteFuncs::withRete(false, false, body);
    after = t->dbSource()->latest();
    co_return value;
  });
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(ReteEntities(after).empty());
  EXPECT_TRUE(std::holds_alternative<ReteState::Poison>(seen->reteState().Get().value));
}

TEST(WithRete, AFailingBodyStillRetractsTheEntity) {
  DbPtr after;
  std::exception_ptr failure;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      throw quill::util::IllegalStateException("body failed");
      co_return;
    };
    try {
      co_await ReteFuncs::withRete(false, false, body);
    } catch (...) {
      failure = std::current_exception();
    }
    after = t->dbSource()->latest();
  });
  EXPECT_EQ(MessageOf(failure), "body failed");
  EXPECT_TRUE(ReteEntities(after).empty());
}

TEST(WithRete, ASecondReteOfTheSameTransactorIsRefusedOnTheUniqueKernel) {
  std::vector<std::string> steps;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto outer = [&](Scope) -> Task<void> {
      auto inner = [&](Scope) -> Task<void> {
        steps.push_back("second body ran");
        co_return;
      };
      try {
        co_await ReteFuncs::withRete(false, false, inner);
      } catch (...) {
        steps.push_back("second refused");
      }
      // The first rete goes on serving.
      const auto retes = co_await ReteFuncs::tokenSetsFlow(QueriesFuncs::each(ReteEntityType::get()).impl).First();
      steps.push_back("first serves " + std::to_string(retes.asserted().size()));
    };
    co_await ReteFuncs::withRete(false, false, outer);
  });
  EXPECT_THAT(steps, ElementsAre("second refused", "first serves 1"));
}

TEST(WithRete, FailsAtOnceWithoutATransactor) {
  std::exception_ptr failure;
  rt::RunBlocking([&]() -> Task<void> {
    auto body = [](Scope) -> Task<void> { co_return; };
    try {
      co_await ReteFuncs::withRete(false, false, body);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_NE(failure, nullptr);
}

TEST(LaunchOnEach, StartsOneTaskPerEntityAndCancelsItWhenTheEntityGoes) {
  Events events;
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      const EntityPtr a = co_await CreateItem("a");
      auto watch = [&]() -> Task<void> { co_await ReteFuncs::launchOnEach(QueriesFuncs::each(I()), events.block()); };
      const rt::JobPtr watcher = scope.Launch(watch);
      seen.push_back(co_await events.next());
      co_await CreateItem("b");
      seen.push_back(co_await events.next());
      co_await Delete(a);
      seen.push_back(co_await events.next());
      co_await rt::CancelAndJoin(watcher);
      seen.push_back(co_await events.next());
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "start a");
  EXPECT_EQ(seen[1], "start b");
  EXPECT_EQ(seen[2], "end a: match terminated by rete");
  EXPECT_THAT(seen[3], StartsWith("end b: "));
}

// A failing block: with abortOnError it ends launchOnEach and every other task; without, it ends
// only itself and the loop goes on.
TEST(LaunchOnEach, AFailingBlockEndsEverythingOnlyWhenTheReteAbortsOnError) {
  for (const bool abortOnError : {true, false}) {
    SCOPED_TRACE(abortOnError);
    Events events;
    std::vector<std::string> seen;
    InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
      auto body = [&](Scope scope) -> Task<void> {
        auto block = [&](Scope s, EntityPtr item) -> Task<void> {
          if (I().name.getValue(*item) == "bad") throw quill::util::IllegalStateException("bad block");
          co_await events.block()(s, item);
        };
        auto watch = [&]() -> Task<void> {
          try {
            co_await ReteFuncs::launchOnEach(QueriesFuncs::each(I()), block);
          } catch (...) {
            events.channel.TrySend("launchOnEach: " + MessageOf(std::current_exception()));
          }
        };
        auto handler = std::make_shared<rt::ExceptionHandler>(
            [&](std::exception_ptr e) { events.channel.TrySend("unhandled " + MessageOf(e)); });
        const auto watcher = scope.Async(watch, rt::LaunchOptions(rt::Context(handler)));
        co_await CreateItem("good");
        seen.push_back(co_await events.next());
        co_await CreateItem("bad");
        seen.push_back(co_await events.next());
        if (abortOnError) {
          seen.push_back(co_await events.next());
          co_return;
        }
        co_await CreateItem("later");
        seen.push_back(co_await events.next());
        co_await rt::CancelAndJoin(watcher.job());
      };
      try {
        co_await ReteFuncs::withRete(abortOnError, false, body);
      } catch (...) {
        seen.push_back("withRete: " + MessageOf(std::current_exception()));
      }
    });
    if (abortOnError) {
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(seen[0], "start good");
      EXPECT_THAT(seen[1], StartsWith("end good: "));
      EXPECT_EQ(seen[2], "launchOnEach: bad block");
    } else {
      EXPECT_THAT(seen, ElementsAre("start good", "unhandled bad block", "start later"));
    }
  }
}

TEST(WithPredicate, RunsWhileTheEntitiesExistAndReportsWhyItDidNot) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      const EntityPtr a = co_await CreateItem("a");
      const EntityPtr b = co_await CreateItem("b");
      auto both = QueriesFuncs::and_(QueriesFuncs::existence(*a), QueriesFuncs::existence(*b));
      auto five = [](Scope) -> Task<int> { co_return 5; };
      const auto ran = co_await ReteFuncs::withPredicate(both, five);
      seen.push_back("both: " + std::to_string(WithMatchResultFuncs::getOrNull(ran).value_or(-1)));

      // Deleted while the block runs: the block is cancelled.
      Events events;
      auto waiting = [&](Scope) -> Task<int> {
        events.channel.TrySend("running");
        try {
          co_await rt::AwaitCancellation();
        } catch (const UnsatisfiedMatchException& e) {
          events.channel.TrySend(std::string("cancelled: ") + e.what());
          throw;
        }
        co_return 0;
      };
      const rt::Scope here = co_await rt::CurrentScope();
      auto bound = [&]() -> Task<WithMatchResult<int>> { co_return co_await ReteFuncs::withPredicate(both, waiting); };
      const auto pending = here.Async(bound);
      seen.push_back(co_await events.next());
      co_await Delete(b);
      seen.push_back(co_await events.next());
      const auto lost = co_await pending.Await();
      seen.push_back("lost: " + lost.reason()->message);
      EXPECT_FALSE(WithMatchResultFuncs::getOrNull(lost).has_value());

      // Missing from the start: the block never runs.
      bool blockRan = false;
      auto never = [&](Scope) -> Task<int> {
        blockRan = true;
        co_return 1;
      };
      const auto missing = co_await ReteFuncs::withPredicate(both, never);
      seen.push_back("missing: " + missing.reason()->message);
      EXPECT_EQ(missing.reason()->match, nullptr);
      EXPECT_FALSE(blockRan);

      // Two current matches: refused before the block runs.
      co_await CreateItem("c");
      try {
        co_await ReteFuncs::withCurrentMatchIfAny(QueriesFuncs::each(I()), [&](Scope, EntityPtr) -> Task<int> {
          blockRan = true;
          co_return 1;
        });
      } catch (const quill::util::IllegalArgumentException& e) {
        seen.push_back(e.what());
      }
      EXPECT_FALSE(blockRan);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "both: 5");
  EXPECT_EQ(seen[1], "running");
  EXPECT_EQ(seen[2], "cancelled: match terminated by rete");
  EXPECT_EQ(seen[3], "lost: match terminated by rete");
  EXPECT_EQ(seen[4], "missing: condition invalidated");
  EXPECT_THAT(seen[5], StartsWith("Collection contains more than one matching element: "));
  EXPECT_THAT(seen[5], HasSubstr(", "));
}

// An outer block bound to a and an inner one bound to b: losing a cancels both; the inner level
// passes the cancellation on and the outer one turns it into its Failure.
TEST(WithObservableMatches, LosingTheOuterMatchCancelsTheNestedBlock) {
  std::exception_ptr innerSaw;
  std::optional<WithMatchResult<Unit>> outerResult;
  MatchPtr outerMatch;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      const EntityPtr a = co_await CreateItem("a");
      const EntityPtr b = co_await CreateItem("b");
      rt::Channel<int> inside(rt::kUnlimited);
      auto outer = [&](Scope) -> Task<void> {
        const auto matches = (co_await rt::CurrentContext()).Get<ContextMatches>();
        outerMatch = matches->matches().back();
        auto inner = [&](Scope) -> Task<void> {
          const auto nested = (co_await rt::CurrentContext()).Get<ContextMatches>();
          EXPECT_EQ(nested->matches().size(), 2u);
          EXPECT_EQ(nested->matches().front(), outerMatch);  // outer first
          inside.TrySend(1);
          co_await rt::AwaitCancellation();
        };
        try {
          co_await ReteFuncs::withPredicate(QueriesFuncs::existence(*b), inner);
        } catch (...) {
          innerSaw = std::current_exception();
          throw;
        }
      };
      const rt::Scope here = co_await rt::CurrentScope();
      auto bound = [&]() -> Task<void> { outerResult = co_await ReteFuncs::withPredicate(QueriesFuncs::existence(*a), outer); };
      const rt::JobPtr job = here.Launch(bound);
      co_await inside.Receive();
      co_await Delete(a);
      co_await rt::Join(job);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  ASSERT_TRUE(outerResult.has_value());
  ASSERT_FALSE(outerResult->isSuccess());
  EXPECT_EQ(outerResult->reason()->message, "match terminated by rete");
  EXPECT_EQ(outerResult->reason()->match, outerMatch);
  ASSERT_NE(innerSaw, nullptr);
  EXPECT_TRUE(rt::IsCancellation(innerSaw));
  const auto* cause = quill::util::FindCause<UnsatisfiedMatchException>(innerSaw);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->reason()->match, outerMatch);
}

TEST(WaitForReteToCatchUp, PoisonsTheThreadWhenAContextMatchIsGone) {
  Recorded().Take();
  Recorded().trace = true;
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      const EntityPtr a = co_await CreateItem("a");
      const MatchPtr m = co_await ObserveFirst(QueriesFuncs::existence(*a).impl);
      // Already reached: returns with that database current.
      const DbPtr now = t->dbSource()->latest();
      co_await ReteFuncs::waitForReteToCatchUp(now, true);
      EXPECT_EQ(ChangeFuncs::db(), now);
      co_await Delete(a);
      auto gone = [&]() -> Task<void> {
        co_await ReteFuncs::waitForReteToCatchUp(t->dbSource()->latest(), false);
        try {
          ChangeFuncs::db();
        } catch (...) {
          const auto* cause = quill::util::FindCause<UnsatisfiedMatchException>(std::current_exception());
          seen.push_back(cause ? cause->reason()->message : "no cause");
          EXPECT_EQ(cause ? cause->reason()->match : nullptr, m);
        }
      };
      const std::vector<MatchPtr> dependsOn{m};
      const rt::Context bound(std::make_shared<ContextMatches>(dependsOn));
      co_await rt::WithContext(bound, gone);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  Recorded().trace = false;
  EXPECT_THAT(seen, ElementsAre("match invalidated by rete"));
  const auto traces = Recorded().Messages("TRACE");
  const auto line = std::find_if(traces.begin(), traces.end(), [](const std::string& l) { return l.find("Caught up") == 0; });
  ASSERT_NE(line, traces.end());
  EXPECT_THAT(*line, StartsWith("Caught up to rete, but context matches are invalidated: ContextMatches(matches=["));
}

TEST(WaitForReteToCatchUp, FailsWithThePoisonOfAStoppedRete) {
  std::exception_ptr failure;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    RetePtr stopped;
    auto body = [&](Scope) -> Task<void> {
      stopped = ReteFuncs::getRete(co_await rt::CurrentContext());
    };
    co_await ReteFuncs::withRete(false, false, body);
    co_await CreateItem("newer");
    auto wait = [&]() -> Task<void> { co_await ReteFuncs::waitForReteToCatchUp(t->dbSource()->latest(), true); };
    try {
      co_await rt::WithContext(rt::Context(std::const_pointer_cast<Rete>(stopped)), wait);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_TRUE(rt::IsCancellation(failure));  // the poison of a rete whose user ended: its cancellation
}

// ---- the spin change interceptor, with the rete held behind the transactor ----

// Counts its calls: the query's value is whether an item "a" exists.
struct CountingGetter {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  bool operator()() const {
    ++*calls;
    return ItemExists("a");
  }
};

// A task bound to a match through withReteDbSource (entered while the rete is level with it), which
// makes one change creating an item when told to.
class BoundChange {
 public:
  BoundChange(const Scope& scope, MatchPtr m, std::string name) {
    auto bound = [this, m, name]() -> Task<void> {
      auto inside = [&]() -> Task<void> {
        entered_.Complete();
        co_await go_.Await();
        co_await CreateItem(name);
      };
      co_await ReteFuncs::withReteDbSource(inside);
    };
    const std::vector<MatchPtr> dependsOn{std::move(m)};
    done_ = scope.Async(bound, rt::LaunchOptions(rt::Context(std::make_shared<ContextMatches>(dependsOn))));
  }
  Task<void> entered() const { co_await entered_.Await(); }
  void go() const { go_.Complete(); }
  const rt::Deferred<void>& done() const { return done_; }

 private:
  rt::CompletableDeferred<void> entered_;
  rt::CompletableDeferred<void> go_;
  rt::Deferred<void> done_;
};

// Makes the change once entered and returns when it is done.
Task<void> ChangeNow(const Scope& scope, const MatchPtr& m, const std::string& name) {
  const BoundChange change(scope, m, name);
  co_await change.entered();
  change.go();
  co_await change.done().Await();
}

Task<void> TransactorReaches(const TransactorPtr& t, int64_t ts) {
  auto reached = [ts](const DbPtr& db) { return TimestampFuncs::timestamp(db) >= ts; };
  co_await t->dbSource()->flow().First(reached);
}

bool ExistsIn(const DbPtr& db, const std::string& name) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  return ItemExists(name);
}

TEST(SpinInterceptor, ValidAttemptsRunTheChangeOnceAndWaitForTheRete) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    HeldFeed held(t);
    auto body = [&](Scope scope, RetePtr) -> Task<void> {
      const CountingGetter getter;
      const MatchPtr m = co_await ObserveFirst(QueriesFuncs::query(getter).impl);
      // Level with the rete: valid without asking the match.
      const int before = *getter.calls;
      co_await ChangeNow(scope, m, "x");
      seen.push_back("level: own validations " + std::to_string(*getter.calls - before));

      // Behind, but the match still holds by its own validation: one attempt, then the wait.
      const BoundChange change(scope, m, "y");
      co_await change.entered();
      held.hold();
      co_await CreateItem("unrelated");
      const int64_t base = TimestampFuncs::timestamp(t->dbSource()->latest());
      const int asked = *getter.calls;
      change.go();
      const auto& pending = change.done();
      co_await TransactorReaches(t, base + 1);
      seen.push_back(std::string("behind: y ") + (ExistsIn(t->dbSource()->latest(), "y") ? "made" : "missing") +
                     ", own validations " + std::to_string(*getter.calls - asked) + ", done " +
                     (pending.IsCompleted() ? "yes" : "no"));
      held.release();
      co_await pending.Await();
      seen.push_back("released: transactions " + std::to_string(TimestampFuncs::timestamp(t->dbSource()->latest()) - base));
    };
    co_await WithHeldRete(held, body);
  });
  EXPECT_THAT(seen, ElementsAre("level: own validations 0", "behind: y made, own validations 1, done no",
                                "released: transactions 1"));
}

TEST(SpinInterceptor, InconclusiveRetriesAfterTheReteCaughtUpAndInvalidStopsTheChange) {
  std::vector<std::string> seen;
  MatchPtr lost;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    HeldFeed held(t);
    auto body = [&](Scope scope, RetePtr) -> Task<void> {
      const CountingGetter getter;
      const MatchPtr m = co_await ObserveFirst(QueriesFuncs::query(getter).impl);
      const BoundChange change(scope, m, "w");
      co_await change.entered();
      held.hold();
      co_await CreateItem("a");  // the match's value no longer holds, and the rete has not seen it
      const int64_t base = TimestampFuncs::timestamp(t->dbSource()->latest());
      change.go();
      const auto& pending = change.done();
      co_await TransactorReaches(t, base + 1);  // the first attempt: an empty transaction
      seen.push_back(std::string("first attempt: w ") + (ExistsIn(t->dbSource()->latest(), "w") ? "made" : "missing"));
      held.release();
      try {
        co_await pending.Await();
      } catch (const UnsatisfiedMatchException& e) {
        seen.push_back(std::string("then: ") + e.what());
        lost = e.reason()->match;
      }
      seen.push_back("transactions " + std::to_string(TimestampFuncs::timestamp(t->dbSource()->latest()) - base) +
                     ", w " + (ExistsIn(t->dbSource()->latest(), "w") ? "made" : "missing"));
      EXPECT_EQ(lost, m);
    };
    co_await WithHeldRete(held, body);
  });
  EXPECT_THAT(seen, ElementsAre("first attempt: w missing", "then: match invalidated by rete", "transactions 2, w missing"));
}

// A rete that does not move must not hold up the cancellation of a task whose change has been made.
TEST(SpinInterceptor, TheWaitAfterAValidChangeCanBeCancelled) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    HeldFeed held(t);
    auto body = [&](Scope scope, RetePtr) -> Task<void> {
      const MatchPtr m = co_await ObserveFirst(QueriesFuncs::query(CountingGetter()).impl);
      const BoundChange change(scope, m, "v");
      co_await change.entered();
      held.hold();
      const int64_t base = TimestampFuncs::timestamp(t->dbSource()->latest());
      change.go();
      co_await TransactorReaches(t, base + 1);
      co_await rt::CancelAndJoin(change.done().job());
      seen.push_back(std::string("cancelled while held, v ") + (ExistsIn(t->dbSource()->latest(), "v") ? "made" : "missing"));
      held.release();
    };
    co_await WithHeldRete(held, body);
  });
  EXPECT_THAT(seen, ElementsAre("cancelled while held, v made"));
}

TEST(WithReteDbSource, ATaskThatReadsThroughTheReteRunsItsBodyAtOnce) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    HeldFeed held(t);
    auto body = [&](Scope, RetePtr rete) -> Task<void> {
      held.hold();
      co_await CreateItem("ahead");  // the rete stays behind
      const rt::Context through(std::make_shared<DbSourceContextElement>(rete->dbSource(), true));
      auto inner = [&]() -> Task<int> { co_return 3; };
      auto outer = [&]() -> Task<void> { seen.push_back("ran " + std::to_string(co_await ReteFuncs::withReteDbSource(inner))); };
      co_await rt::WithContext(through, outer);
      held.release();
    };
    co_await WithHeldRete(held, body);
  });
  EXPECT_THAT(seen, ElementsAre("ran 3"));
}

// The retraction of useEntity runs without the context matches of the work around it: a match that
// has gone would otherwise refuse the retraction in the rete's change interceptor.
TEST(UseEntity, RetractsItsEntityWhenTheMatchOfTheWorkAroundItIsGone) {
  bool retracted = false;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      const EntityPtr a = co_await CreateItem("a");
      const EntityPtr e = co_await CreateItem("e");
      rt::Channel<int> inside(rt::kUnlimited);
      auto work = [&](Scope) -> Task<void> {
        auto use = [&](Scope, EntityPtr) -> Task<void> {
          inside.TrySend(1);
          co_await rt::AwaitCancellation();
        };
        co_await EntitiesFuncs::useEntity(e, use);
      };
      const auto whileA = QueriesFuncs::existence(*a);
      auto bound = [&]() -> Task<void> { co_await ReteFuncs::withPredicate(whileA, work); };
      const rt::JobPtr job = scope.Launch(bound);
      co_await inside.Receive();
      co_await Delete(a);
      co_await rt::Join(job);
      retracted = !ExistsIn(t->dbSource()->latest(), "e");
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_TRUE(retracted);
}

TEST(ReteExt, TryWithEntitiesRunsOnlyWhileAllExist) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      auto one = [](Scope) -> Task<int> { co_return 1; };
      const std::vector<EntityPtr> noEntities;
      const auto none = co_await ReteExtFuncs::tryWithEntities(noEntities, one);
      seen.push_back("none: " + std::to_string(*none.value()));
      const EntityPtr a = co_await CreateItem("a");
      const EntityPtr b = co_await CreateItem("b");
      const std::vector<EntityPtr> both{a, b};
      const auto present = co_await ReteExtFuncs::tryWithEntities(both, one);
      seen.push_back("present: " + std::to_string(*present.value()));
      co_await Delete(b);
      const auto missing = co_await ReteExtFuncs::tryWithEntities(both, one);
      seen.push_back("missing: " + missing.reason()->message);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(seen, ElementsAre("none: 1", "present: 1", "missing: condition invalidated"));
}

TEST(ReteExt, WaitForNotNullSeesAValueThatAnotherTaskWrites) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      auto named = []() -> std::optional<std::string> {
        const auto item = tendrildb::EntityAttributeFuncs::entity(I().name, tendrildb::Value("late"));
        return item ? std::optional<std::string>(I().name.getValue(*item)) : std::nullopt;
      };
      // Present already: no time limit applies.
      co_await CreateItem("early");
      auto early = []() -> std::optional<int> { return ItemExists("early") ? std::optional<int>(1) : std::nullopt; };
      seen.push_back("at once " + std::to_string(*co_await ReteExtFuncs::waitForNotNullWithTimeoutOrNull(0ms, early)));
      auto waiting = [&]() -> Task<std::string> { co_return co_await ReteExtFuncs::waitForNotNull(named); };
      const auto pending = scope.Async(waiting);
      co_await CreateItem("late");
      seen.push_back("then " + co_await pending.Await());
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(seen, ElementsAre("at once 1", "then late"));
}

TEST(ReteExt, WaitForNotNullWithTimeoutLogsAndCancelsWhenNothingComes) {
  Recorded().Take();
  std::string cancelled;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      auto never = []() -> std::optional<int> { return ItemExists("never") ? std::optional<int>(1) : std::nullopt; };
      try {
        co_await ReteExtFuncs::waitForNotNullWithTimeout(100ms, never);
      } catch (const rt::CancellationException& e) {
        cancelled = e.what();
      }
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(cancelled, ::testing::EndsWith(" is null, after 100ms"));
  const auto lines = Recorded().Take();
  const auto error = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == "ERROR" && l.owner == "Logger"; });
  ASSERT_NE(error, lines.end());
  EXPECT_EQ(error->message, "");
  EXPECT_THAT(MessageOf(error->failure), StartsWith("Timed out waiting for "));
  EXPECT_THAT(MessageOf(error->failure), ::testing::EndsWith(" to return not null, 100ms"));
}

}  // namespace
