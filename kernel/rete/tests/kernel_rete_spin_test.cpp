// The rete over a real transactor: the spin change interceptor, with the rete held behind it.

#include "kernel/rete/tests/kernel_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;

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

}  // namespace
