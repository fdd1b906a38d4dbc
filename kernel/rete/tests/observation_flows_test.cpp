// The observation streams over a real transactor: what a collector receives first, that a burst of
// changes reaches it whole and in order, that it reads a database at least as new as each value,
// failure matches, and the failure that ends work bound to a disposed match.

#include "kernel/rete/tests/kernel_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The items' names: a retracted match still carries its name, where its entity is gone.
Query<Many, std::string> ItemNames() {
  return QueriesFuncs::map(QueriesFuncs::each(I()), [](const EntityPtr& item) { return I().name.getValue(*item); });
}

std::string NameOf(const MatchPtr& match) { return match->value().as<std::string>(); }

std::string TokenText(const Token& token) { return (token.added ? "+" : "-") + NameOf(token.match); }

// Collects the first `count` tokens of the items' stream in a task of its own; `registered` completes
// with the first token set (the initial one), so a test knows what the collector saw from the start.
struct TokenCollection {
  rt::CompletableDeferred<void> registered;
  rt::Deferred<std::vector<std::string>> tokens;
};
TokenCollection CollectTokens(const Scope& scope, size_t count) {
  TokenCollection collection;
  auto collect = [count, registered = collection.registered]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    const int enough = 0;
    std::exception_ptr ended;
    try {
      co_await ReteFuncs::tokenSetsFlow(ItemNames().impl).Collect([&](TokenSet set) {
        registered.Complete();
        set.forEach([&](const Token& token) { seen.push_back(TokenText(token)); });
        if (seen.size() >= count) throw rt::AbortFlowException(&enough);
      });
    } catch (...) {
      ended = std::current_exception();
    }
    rt::detail::RethrowUnlessAbortOf(ended, &enough);
    co_return seen;
  };
  collection.tokens = scope.Async(collect);
  return collection;
}

Task<void> CatchUp() { co_await ReteFuncs::waitForReteToCatchUp(ChangeFuncs::db(), true); }

TEST(ObservationFlows, TheFirstTokenSetHoldsTheInitialMatchesEvenWhenThereAreNone) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      const rt::Channel<std::string> sets(rt::kUnlimited);
      auto collectSets = [sets]() -> Task<void> {
        co_await ReteFuncs::tokenSetsFlow(ItemNames().impl).Take(2).Collect([&](TokenSet set) {
          std::string text = set.empty() ? "empty" : "";
          set.forEach([&](const Token& token) { text += TokenText(token); });
          sets.TrySend(std::move(text));
        });
      };
      const rt::JobPtr collecting = scope.Launch(collectSets);
      seen.push_back(co_await sets.Receive());  // registered before anything exists
      // The value stream gives nothing for the empty start: its first element is the first item.
      auto first = [&]() -> Task<EntityPtr> { co_return co_await ReteFuncs::asValuesFlow(QueriesFuncs::each(I())).First(); };
      const auto firstValue = scope.Async(first);
      co_await CreateItem("a");
      seen.push_back(co_await sets.Receive());
      seen.push_back("value " + I().name.getValue(*co_await firstValue.Await()));
      co_await rt::Join(collecting);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(seen, ElementsAre("empty", "+a", "value a"));
}

TEST(ObservationFlows, ABurstOfChangesReachesTheCollectorWithNothingLost) {
  constexpr int kItems = 200;
  std::vector<std::string> created;
  std::vector<std::string> deleted;
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      const auto collection = CollectTokens(scope, 2 * kItems);
      co_await collection.registered.Await();  // before the burst: the initial set is empty
      std::vector<EntityPtr> items;
      for (int i = 0; i < kItems; ++i) {
        created.push_back("+item" + std::to_string(i));
        items.push_back(co_await CreateItem("item" + std::to_string(i)));
      }
      co_await CatchUp();
      for (int i = 0; i < kItems; ++i) {
        deleted.push_back("-item" + std::to_string(i));
        co_await Delete(items[i]);
      }
      seen = co_await collection.tokens.Await();
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  ASSERT_EQ(seen.size(), 2u * kItems);
  // Changes that pile up reach the network merged, so within the burst the order is the network's;
  // every assertion comes before every retraction, and each appears once.
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + kItems), UnorderedElementsAreArray(created));
  EXPECT_THAT(std::vector<std::string>(seen.begin() + kItems, seen.end()), UnorderedElementsAreArray(deleted));
}

TEST(ObservationFlows, ASlowCollectorGetsAnAssertionAndItsRetractionInOrder) {
  std::vector<std::string> tokens;
  std::vector<std::string> matches;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      co_await CreateItem("s");  // each collector's initial match tells that it is registered
      const rt::CompletableDeferred<void> sawFirst;
      const rt::CompletableDeferred<void> go;
      auto slow = [&, sawFirst, go]() -> Task<void> {
        co_await ReteFuncs::matchesFlow(ItemNames().impl).Take(3).Collect([&](MatchPtr match) -> Task<void> {
          if (!sawFirst.Complete()) co_await go.Await();  // nothing more is read until every change went through
          matches.push_back(NameOf(match));
        });
      };
      const rt::JobPtr collecting = scope.Launch(slow);
      const auto all = CollectTokens(scope, 4);
      co_await sawFirst.Await();
      co_await all.registered.Await();
      const EntityPtr x = co_await CreateItem("x");
      co_await CatchUp();
      co_await Delete(x);
      co_await CatchUp();
      co_await CreateItem("y");
      co_await CatchUp();
      go.Complete();
      tokens = co_await all.tokens.Await();
      co_await rt::Join(collecting);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(tokens, ElementsAre("+s", "+x", "-x", "+y"));
  EXPECT_THAT(matches, ElementsAre("s", "x", "y")) << "the match stream never reports the retraction";
}

TEST(ObservationFlows, EachValueIsSeenWithADatabaseThatHoldsIt) {
  std::vector<bool> present;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope scope) -> Task<void> {
      auto check = [&]() -> Task<void> {
        co_await ReteFuncs::asValuesFlow(QueriesFuncs::each(I())).Take(3).Collect([&](EntityPtr item) {
          present.push_back(ItemExists(I().name.getValue(*item)));
        });
      };
      const rt::JobPtr collecting = scope.Launch(check);
      co_await CatchUp();
      for (const char* name : {"p", "q", "r"}) co_await CreateItem(name);
      co_await rt::Join(collecting);
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(present, ElementsAre(true, true, true));
}

TEST(ObservationFlows, EachCollectionIsARegistrationOfItsOwn) {
  std::vector<std::string> firsts;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      co_await CreateItem("kept");
      const auto flow = ReteFuncs::tokenSetsFlow(ItemNames().impl);
      for (int round = 0; round < 2; ++round) {
        const TokenSet first = co_await flow.First();
        std::string text;
        first.forEach([&](const Token& token) { text += TokenText(token); });
        firsts.push_back(text);
      }
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(firsts, ElementsAre("+kept", "+kept"));
}

TEST(ObservationFlows, AFailedQueryGivesAFailureMatchThatTheValuesStreamFailsOn) {
  std::vector<std::string> seen;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      co_await CreateItem("bad");
      const auto failing = QueriesFuncs::map(QueriesFuncs::each(I()), [](const EntityPtr&) -> int32_t {
        throw quill::util::IllegalStateException("cannot map");
      });
      const MatchPtr match = co_await ReteFuncs::matchesFlow(failing.impl).First();
      seen.push_back(match->Text());
      try {
        co_await ReteFuncs::asValuesFlow(failing).First();
        seen.push_back("no failure");
      } catch (const std::exception& e) {
        seen.push_back(e.what());
        seen.push_back(MessageOf(quill::util::CauseOf(std::current_exception())));
      }
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], HasSubstr("cannot map"));
  EXPECT_EQ(seen[1], "Query has failed");
  EXPECT_EQ(seen[2], "cannot map");
}

TEST(ObservationFlows, ADisposedOwnerEndsWorkAsCancelledAndItsCopyKeepsTheMatch) {
  const SubscriptionDisposedException direct(nullptr);
  EXPECT_STREQ(direct.what(), "Owner of this match has been disposed.");
  EXPECT_EQ(direct.cause(), nullptr);
  const auto original = std::make_exception_ptr(direct);
  EXPECT_TRUE(rt::IsCancellation(original));
  const std::exception_ptr copy = direct.CreateCopy(original);
  try {
    std::rethrow_exception(copy);
  } catch (const SubscriptionDisposedException& e) {
    EXPECT_EQ(e.m(), direct.m());
    EXPECT_EQ(e.cause(), original);
  }
  // A task that ends with it counts as cancelled, not failed.
  rt::JobPtr job;
  InUniqueKernel([&](Scope scope, TransactorPtr) -> Task<void> {
    auto disposed = []() -> Task<void> { throw SubscriptionDisposedException(nullptr); co_return; };
    job = scope.Launch(disposed);
    co_await rt::Join(job);
  });
  EXPECT_TRUE(job->IsCancelled());
  EXPECT_TRUE(job->CompletionFailure().cancellation);
}

}  // namespace
