#pragma once
// The rete service on the deterministic test dispatcher, over a change feed worked by hand: the test
// commits changes itself (the feed's database source moves first, as the transactor's does) and the
// rete's event loop takes them from the feed's channel.

#include "kernel/rete/service/rete_funcs.h"
#include "kernel/rete/tests/rete_test_support.h"
#include "kernel/transactor/db_source.h"
#include "kernel/transactor/kernel_types.h"

#include <memory>
#include <string>
#include <vector>

namespace quill::kernel::rete::testing {

namespace rt = quill::runtime;
using rt::Scope;
using rt::Task;

// The test schema with the timestamp entity at 0.
inline DbPtr TimestampedDb() {
  static const DbPtr db = tendrildb::testing::RunChange(tendrildb::testing::SchemaDb(), [](const tendrildb::ChangeScope& s) {
                            const auto& type = DbTimestampType::get();
                            s.register_(type);
                            type.new_(s, [&](tendrildb::EntityBuilder::Target& t) { t.set(type.timestamp, int64_t{0}); });
                          }).dbAfter;
  return db;
}

class HandFeed {
 public:
  HandFeed() : initial_(TimestampedDb()), db_(initial_), source_(MutableDbSource::Create("hand", db_)) {}

  ChangeFeed feed() {
    return [this](FeedSubscriber subscribed) -> Task<void> { co_await subscribed(initial_, changes_); };
  }
  // The context of a task that reads the feed's newest database, as tasks of the transactor do.
  rt::Context context() const { return rt::Context(std::make_shared<DbSourceContextElement>(source_, true)); }

  // Runs a change (advancing the timestamp) and hands it to the feed.
  tendrildb::Change commit(const tendrildb::ChangeBody& body) {
    const tendrildb::Change change = tendrildb::testing::RunChange(db_, [&](const tendrildb::ChangeScope& s) {
      body(s);
      const auto& type = DbTimestampType::get();
      const auto entity = type.single();
      s.set(*entity, type.timestamp, type.timestamp.getValue(*entity) + 1);
    });
    db_ = change.dbAfter;
    source_->set(db_);
    changes_.TrySend(change);
    return change;
  }
  tendrildb::EntityPtr newPerson(const std::string& name) {
    tendrildb::EntityPtr made;
    commit([&](const tendrildb::ChangeScope& s) {
      made = P().new_(s, [&](tendrildb::EntityBuilder::Target& t) { t.set(P().name, name); });
    });
    return made;
  }
  void end(std::exception_ptr cause = nullptr) { changes_.Close(std::move(cause)); }
  int64_t timestamp() const { return TimestampFuncs::timestamp(db_); }

 private:
  DbPtr initial_;
  DbPtr db_;
  std::shared_ptr<MutableDbSource> source_;
  rt::Channel<tendrildb::Change> changes_{rt::kUnlimited};
};

// Runs body on a test dispatcher until nothing is left to run.
template <class F>
void OnTestDispatcher(F body) {
  InstallLogger();
  rt::RunBlocking(body, rt::Context(rt::TestDispatcher::Create()));
}

// Waits until the rete has processed the database of timestamp `ts`.
inline Task<void> ReteReaches(const Rete& rete, int64_t ts) {
  auto reached = [ts](const ReteState& s) { return TimestampFuncs::timestamp(ReteStateFuncs::dbOrThrow(s)) >= ts; };
  co_await rete.reteState().Watch().First(reached);
}

// An observer that writes what it receives into a shared log and signals its start.
class LoggingObserver final : public QueryObserver {
 public:
  LoggingObserver(std::string name, std::shared_ptr<std::vector<std::string>> log) : name_(std::move(name)), log_(std::move(log)) {}
  OnTokensPtr start(const QueryScopePtr&, const std::vector<MatchPtr>& initial) override {
    log_->push_back(name_ + " start " + std::to_string(initial.size()));
    started.Complete();
    return OnTokens::of([name = name_, log = log_](const TokenSet& tokens) {
      std::string line = name + " tokens";
      tokens.forEach([&](const Token& t) { line += std::string(t.added ? " +" : " -") + RecordingObserver::ValueText(t.match); });
      log->push_back(line);
    });
  }
  rt::CompletableDeferred<void> started;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

inline Query<Many, std::string> PersonNames() {
  return QueriesFuncs::map(QueriesFuncs::each(P()), [](const tendrildb::EntityPtr& e) { return P().name.getValue(*e); });
}

}  // namespace quill::kernel::rete::testing
