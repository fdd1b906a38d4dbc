// The rete over a real transactor: reading through it, entities used by work bound to matches, and
// the kernel helpers built on the rete.

#include "kernel/rete/tests/kernel_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;

TEST(WithReteDbSource, ATaskThatReadsThroughTheReteRunsItsBodyAtOnce) {
  std::vector<std::string> seen;
  // The rete is held one change behind the transactor while `withReteDbSource` runs in a context
  // whose db source is the rete's own. The call must not wait for the transactor's newer state:
  // the gate opens only after it returns, so a wait would hang the test instead of failing an
  // expectation.
  InUniqueKernel([&](Scope, TransactorPtr t) -> Task<void> {
    HeldFeed held(t);
    auto body = [&](Scope, RetePtr rete) -> Task<void> {
      // Closed before the item is committed. The relay tests the gate after it has received a
      // change, so closing it later could let "ahead" through to the rete.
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
      // Stays inside `useEntity` until cancelled, so the entity is still in use when its
      // surrounding match goes.
      auto work = [&](Scope) -> Task<void> {
        auto use = [&](Scope, EntityPtr) -> Task<void> {
          inside.TrySend(1);
          co_await rt::AwaitCancellation();
        };
        co_await EntitiesFuncs::useEntity(e, use);
      };
      // The predicate holds while "a" exists. Deleting "a" therefore cancels `work` from outside,
      // and the retraction of "e" has to happen during that cancellation.
      const auto whileA = QueriesFuncs::existence(*a);
      auto bound = [&]() -> Task<void> { co_await ReteFuncs::withPredicate(whileA, work); };
      const rt::JobPtr job = scope.Launch(bound);
      // Waits until the block runs; deleting "a" earlier could end the work before `useEntity` had
      // taken "e".
      co_await inside.Receive();
      co_await Delete(a);
      // The join covers the cleanup of the cancelled work. Without it the next line could read the
      // database before "e" was retracted.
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
      // With no entities there is nothing that could be missing, so the block runs and gives 1.
      const std::vector<EntityPtr> noEntities;
      const auto none = co_await ReteExtFuncs::tryWithEntities(noEntities, one);
      seen.push_back("none: " + std::to_string(*none.value()));
      const EntityPtr a = co_await CreateItem("a");
      const EntityPtr b = co_await CreateItem("b");
      const std::vector<EntityPtr> both{a, b};
      const auto present = co_await ReteExtFuncs::tryWithEntities(both, one);
      seen.push_back("present: " + std::to_string(*present.value()));
      co_await Delete(b);
      // `both` still carries the handle of the deleted "b". One missing entity is enough: the
      // result holds a reason in place of a value, and `one` adds no 1.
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
      // Gives nullopt until an item "late" is in the thread's database, then that item's name.
      auto named = []() -> std::optional<std::string> {
        const auto item = tendrildb::EntityAttributeFuncs::entity(I().name, tendrildb::Value("late"));
        return item ? std::optional<std::string>(I().name.getValue(*item)) : std::nullopt;
      };
      // Present already: no time limit applies.
      co_await CreateItem("early");
      auto early = []() -> std::optional<int> { return ItemExists("early") ? std::optional<int>(1) : std::nullopt; };
      // A limit of 0ms shows that a value already there is returned without being timed out.
      seen.push_back("at once " + std::to_string(*co_await ReteExtFuncs::waitForNotNullWithTimeoutOrNull(0ms, early)));
      auto waiting = [&]() -> Task<std::string> { co_return co_await ReteExtFuncs::waitForNotNull(named); };
      // The result is the same whether the task looks before or after "late" is committed, so no
      // handshake is needed between the two.
      const auto pending = scope.Async(waiting);
      co_await CreateItem("late");
      seen.push_back("then " + co_await pending.Await());
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  EXPECT_THAT(seen, ElementsAre("at once 1", "then late"));
}

TEST(ReteExt, WaitForNotNullWithTimeoutLogsAndCancelsWhenNothingComes) {
  // Drains lines recorded by earlier tests, so that the search below can find only an error logged
  // here.
  Recorded().Take();
  std::string cancelled;
  InUniqueKernel([&](Scope, TransactorPtr) -> Task<void> {
    auto body = [&](Scope) -> Task<void> {
      auto never = []() -> std::optional<int> { return ItemExists("never") ? std::optional<int>(1) : std::nullopt; };
      // Caught inside the body, so the timeout's cancellation does not travel on through
      // `withRete` and the kernel.
      try {
        co_await ReteExtFuncs::waitForNotNullWithTimeout(100ms, never);
      } catch (const rt::CancellationException& e) {
        cancelled = e.what();
      }
    };
    co_await ReteFuncs::withRete(false, false, body);
  });
  // Only the ending is compared, because the text before it describes the awaited function.
  EXPECT_THAT(cancelled, ::testing::EndsWith(" is null, after 100ms"));
  const auto lines = Recorded().Take();
  const auto error = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == "ERROR" && l.owner == "Logger"; });
  // An ASSERT, since the iterator is dereferenced right after it.
  ASSERT_NE(error, lines.end());
  // The logged message itself is empty; the description of the timeout is in the attached failure.
  EXPECT_EQ(error->message, "");
  EXPECT_THAT(MessageOf(error->failure), StartsWith("Timed out waiting for "));
  EXPECT_THAT(MessageOf(error->failure), ::testing::EndsWith(" to return not null, 100ms"));
}

}  // namespace
