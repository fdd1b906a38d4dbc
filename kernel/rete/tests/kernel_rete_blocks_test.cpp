// The rete over a real transactor: blocks bound to matches (their results, texts and nested
// cancellation) and catching up.

#include "kernel/rete/tests/kernel_support.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;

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
  // The poison of a rete whose user ended is the cancellation of its event loop, as such: not a lost
  // match (UnsatisfiedMatchException) nor a failure of the loop.
  ASSERT_NE(failure, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(rt::CancellationException));
    EXPECT_STREQ(e.what(), "Job was cancelled");
  }
}

}  // namespace
