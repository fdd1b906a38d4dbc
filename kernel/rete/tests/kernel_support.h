#pragma once
// The rete over a real transactor that enforces unique attributes, as the daemon's does. A held feed
// relays the transactor's changes to the rete only while it is open, so a test can keep the rete
// behind the transactor for as long as it needs.

#include "kernel/rebase/uniqueness_middleware.h"
#include "kernel/rete/service/rete_ext.h"
#include "kernel/rete/tests/rete_test_support.h"
#include "kernel/transactor/subscription.h"

#include <gmock/gmock.h>

#include <string>

namespace quill::kernel::rete::testing {

namespace rt = quill::runtime;
using ::quill::kernel::testing::ItemType;
using ::quill::kernel::testing::NewItem;
using rt::Scope;
using rt::Task;
// What the kernel tests of the rete name unqualified.
using ::quill::kernel::testing::Recorded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tendrildb::EntityPtr;
using namespace std::chrono_literals;

inline const ItemType& I() { return ItemType::get(); }

template <class F>
auto InUniqueKernel(F body) {
  return ::quill::kernel::testing::InKernel(body, ::quill::kernel::testing::Options(rebase::UniquenessEnforcingMiddleware::Instance()));
}

class HeldFeed {
 public:
  explicit HeldFeed(TransactorPtr transactor) : transactor_(std::move(transactor)) {}

  ChangeFeed feed() {
    return [this](FeedSubscriber subscribed) -> Task<void> {
      auto relaying = [&](Scope scope, DbPtr db, rt::Channel<tendrildb::Change> changes) -> Task<void> {
        const rt::Channel<tendrildb::Change> relayed(rt::kUnlimited);
        auto relay = [this, changes, relayed]() -> Task<void> {
          while (true) {
            tendrildb::Change change = co_await changes.Receive();
            co_await open_.Watch().First([](bool open) { return open; });
            relayed.TrySend(std::move(change));
          }
        };
        const rt::JobPtr job = scope.Launch(relay);
        co_await subscribed(db, relayed);
        job->Cancel();
      };
      co_await SubscriptionFuncs::subscribe(transactor_, rt::kUnlimited, relaying);
    };
  }
  void hold() { open_.Set(false); }
  void release() { open_.Set(true); }

 private:
  TransactorPtr transactor_;
  rt::StateVar<bool> open_{true};
};

// Runs body(scope, rete) with a rete over the held feed in the task's context.
template <class F>
Task<void> WithHeldRete(HeldFeed& held, F body) {
  auto use = [&](Scope, RetePtr& rete) -> Task<void> {
    const rt::Context extra = rt::Context(std::const_pointer_cast<Rete>(rete)) + rt::Context(std::make_shared<ContextMatches>());
    const RetePtr handle = rete;
    auto inside = [&](Scope scope) -> Task<void> { co_await body(scope, handle); };
    co_await rt::WithContext(extra, inside);
  };
  co_await ReteServiceFuncs::rete(held.feed(), false, false).Use(use);
}

// Observes a query and gives its first initial match.
class FirstMatch final : public QueryObserver {
 public:
  OnTokensPtr start(const QueryScopePtr&, const std::vector<MatchPtr>& initial) override {
    if (initial.empty()) {
      match.CompleteExceptionally(std::make_exception_ptr(util::IllegalStateException("no initial match")));
    } else {
      match.Complete(initial.front());
    }
    return OnTokens::noop();
  }
  rt::CompletableDeferred<MatchPtr> match;
};

inline Task<MatchPtr> ObserveFirst(const QueryPtr& query) {
  const RetePtr rete = ReteFuncs::getRete(co_await rt::CurrentContext());
  auto observer = std::make_shared<FirstMatch>();
  ReteFuncs::observe(query, rete, TimestampFuncs::timestamp(ChangeFuncs::db()), observer, nullptr, std::nullopt);
  co_return co_await observer->match.Await();
}

inline Task<tendrildb::EntityPtr> CreateItem(const std::string& name) {
  co_return co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& s) { return NewItem(s, name); });
}
inline Task<void> Delete(tendrildb::EntityPtr entity) {
  co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& s) { s.delete_(*entity); });
}

// Whether an item of that name exists in the thread's database.
inline bool ItemExists(const std::string& name) {
  return tendrildb::EntityAttributeFuncs::entity(I().name, tendrildb::Value(name)) != nullptr;
}

inline std::string MessageOf(const std::exception_ptr& failure) { return util::MessageOf(failure); }

// A block that reports its start and its end (with the message of what ended it) on a channel.
struct Events {
  rt::Channel<std::string> channel{rt::kUnlimited};
  auto block() {
    return [this](Scope, tendrildb::EntityPtr item) -> Task<void> {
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

// Whether an item of that name exists in the database.
inline bool ExistsIn(const DbPtr& db, const std::string& name) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  return ItemExists(name);
}

}  // namespace quill::kernel::rete::testing
