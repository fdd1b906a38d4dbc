// The rete over a real transactor: withRete and its entity, and one task per match.

#include "kernel/rete/tests/kernel_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;

// Binds `db` to the thread for the length of the call, because `all()` takes no database and reads
// the bound one. This lets a test query a snapshot after its kernel has ended.
std::vector<EntityPtr> ReteEntities(const DbPtr& db) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  return ReteEntityType::get().all();
}

TEST(WithRete, RunsTheBodyWithTheAnnouncedReteAndRetractsItAfterwards) {
  // Both variables outlive the kernel: `seen` keeps the rete reachable to check its final state,
  // and `after` keeps the database as it was once `withRete` had returned.
  RetePtr seen;
  DbPtr after;
  const int result = InUniqueKernel([&](Scope, TransactorPtr t) -> Task<int> {
    auto body = [&](Scope) -> Task<int> {
      const rt::Context context = co_await rt::CurrentContext();
      seen = context.Get<Rete>();
      const auto matches = context.Get<ContextMatches>();
      // The body starts bound to no match, but the context element is present and empty, not
      // absent.
      EXPECT_TRUE(matches && matches->matches().empty());
      // The entity is found by querying the very rete it announces, so the announcement must have
      // reached that rete for `First()` to return.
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
  // A rete kept beyond its `withRete` ends in the Poison state, not with a last usable database.
  EXPECT_TRUE(std::holds_alternative<ReteState::Poison>(seen->reteState().Get().value));
}

TEST(WithRete, AFailingBodyStillRetractsTheEntity) {
  DbPtr after;
  std::exception_ptr failure;
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      throw quill::util::IllegalStateException("body failed");
      // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
      // call itself and not the awaited task.
      co_return;
    };
    // Caught within the kernel so that the database can still be read after the failure.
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
      // The refusal has to come before the body: had this run, its step would appear in the list
      // and break the final comparison.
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
      // A count of 1 shows two things: the first rete still answers queries, and the refused one
      // left no entity behind.
      steps.push_back("first serves " + std::to_string(retes.asserted().size()));
    };
    co_await ReteFuncs::withRete(false, false, outer);
  });
  EXPECT_THAT(steps, ElementsAre("second refused", "first serves 1"));
}

TEST(WithRete, FailsAtOnceWithoutATransactor) {
  std::exception_ptr failure;
  // A plain blocking run, without the kernel that `InUniqueKernel` would set up around the body.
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
      // Launched as a job of its own because `launchOnEach` keeps watching the query; awaiting it
      // here would block the steps below.
      auto watch = [&]() -> Task<void> { co_await ReteFuncs::launchOnEach(QueriesFuncs::each(I()), events.block()); };
      const rt::JobPtr watcher = scope.Launch(watch);
      // Each event is awaited before the next change is made, which fixes the order of the list
      // without any delays.
      seen.push_back(co_await events.next());
      co_await CreateItem("b");
      seen.push_back(co_await events.next());
      co_await Delete(a);
      seen.push_back(co_await events.next());
      // Cancelling the watcher also ends the task still running for "b". Its message comes from
      // this cancellation and not from the rete, so only the prefix is compared below.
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
          // Thrown before the events block is entered, so "bad" reports neither a start nor an
          // end.
          if (I().name.getValue(*item) == "bad") throw quill::util::IllegalStateException("bad block");
          co_await events.block()(s, item);
        };
        auto watch = [&]() -> Task<void> {
          // Turns the end of `launchOnEach` into an event, so the test can see it in order with
          // the events of the blocks.
          try {
            co_await ReteFuncs::launchOnEach(QueriesFuncs::each(I()), block);
          } catch (...) {
            events.channel.TrySend("launchOnEach: " + MessageOf(std::current_exception()));
          }
        };
        // Placed in the watcher's context to receive the failure of a block that does not end the
        // loop; the second round expects it as "unhandled bad block".
        auto handler = std::make_shared<rt::ExceptionHandler>(
            [&](std::exception_ptr e) { events.channel.TrySend("unhandled " + MessageOf(e)); });
        const auto watcher = scope.Async(watch, rt::LaunchOptions(rt::Context(handler)));
        co_await CreateItem("good");
        seen.push_back(co_await events.next());
        co_await CreateItem("bad");
        seen.push_back(co_await events.next());
        // With aborting on, two events follow the failure: the end of "good", already read above,
        // and then the end of `launchOnEach`.
        if (abortOnError) {
          seen.push_back(co_await events.next());
          co_return;
        }
        // A start for an item created after the failure proves that the loop survived it.
        co_await CreateItem("later");
        seen.push_back(co_await events.next());
        // The blocks of "good" and "later" end here, but their events are no longer read, so the
        // list stays at three entries.
        co_await rt::CancelAndJoin(watcher.job());
      };
      try {
        co_await ReteFuncs::withRete(abortOnError, false, body);
      } catch (...) {
        seen.push_back("withRete: " + MessageOf(std::current_exception()));
      }
    });
    if (abortOnError) {
      // A lower bound, because the catch around `withRete` may add a further entry when the
      // failure also leaves `withRete`.
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(seen[0], "start good");
      EXPECT_THAT(seen[1], StartsWith("end good: "));
      EXPECT_EQ(seen[2], "launchOnEach: bad block");
    } else {
      EXPECT_THAT(seen, ElementsAre("start good", "unhandled bad block", "start later"));
    }
  }
}

}  // namespace
