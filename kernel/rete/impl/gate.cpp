/*
 * Observer commands and database changes are put in order here by database timestamp. An add is
 * measured against the last known database and is either observed at once or queued; a change is
 * propagated first, and the queue is then drained up to the timestamp it reached. Both ways end in
 * addTerminal, which files the subscription under the observer's id in a map that the closing
 * handles share.
 */
#include "kernel/rete/impl/gate.h"

#include "kernel/transactor/kernel_types.h"

namespace quill::kernel::rete::impl {

namespace {

int CompareTimestamps(const AddObserver& a, const AddObserver& b) {
  return a.dbTimestamp < b.dbTimestamp ? -1 : (a.dbTimestamp > b.dbTimestamp ? 1 : 0);
}

// Drops the observer's id from the gate when its scope closes, then starts the caller's observer.
class TerminalObserver final : public QueryObserver {
 public:
  TerminalObserver(std::weak_ptr<PostponedVarsImpl::Terminals> terminals, AddObserver cmd)
      : terminals_(std::move(terminals)), cmd_(std::move(cmd)) {}

  OnTokensPtr start(const QueryScopePtr& scope, const std::vector<MatchPtr>& initialMatches) override {
    // The handle holds the map weakly, so a scope that closes after the gate is gone finds nothing
    // to erase.
    scope->attach(Subscription::of([terminals = terminals_, id = cmd_.observerId] {
      if (auto live = terminals.lock()) live->erase(id);
    }));
    return cmd_.observer->start(scope, initialMatches);
  }

 private:
  std::weak_ptr<PostponedVarsImpl::Terminals> terminals_;
  AddObserver cmd_;
};

}  // namespace

PostponedVarsImpl::PostponedVarsImpl(ReteStateVar lastKnownDb, ReteNetwork& reteNetwork)
    : lastKnownDb_(std::move(lastKnownDb)),
      postponedObservers_(CompareTimestamps),
      terminals_(std::make_shared<Terminals>()),
      reteNetwork_(reteNetwork) {}

void PostponedVarsImpl::command(const ReteCommand& cmd) {
  if (const auto* add = std::get_if<AddObserver>(&cmd)) {
    // An equal timestamp counts as reached: with the network at 7, an observer of 7 is added now
    // and one of 8 waits.
    const int64_t reached = TimestampFuncs::timestamp(ReteStateFuncs::dbOrThrow(lastKnownDb_.Get()));
    if (reached < add->dbTimestamp) {
      postponedObservers_.add(*add);
    } else {
      addTerminal(*add);
    }
    return;
  }
  const ObserverIdPtr& id = std::get<RemoveObserver>(cmd).observerId;
  if (postponedObservers_.removeIf([&](const AddObserver& a) { return a.observerId == id; })) return;
  const auto live = terminals_->find(id);
  if (live == terminals_->end()) return;
  // Copied out and erased before the close, because closing runs the handle that erases the same
  // id and would invalidate the iterator.
  const SubscriptionPtr subscription = live->second;
  terminals_->erase(live);
  subscription->close();
}

void PostponedVarsImpl::propagateChange(const tendrildb::Change& change) {
  reteNetwork_.propagateChange(change);
  const int64_t reached = TimestampFuncs::timestamp(change.dbAfter);
  while (auto least = postponedObservers_.peek()) {
    if (least->dbTimestamp > reached) break;
    postponedObservers_.poll();
    addTerminal(*least);
  }
}

void PostponedVarsImpl::addTerminal(const AddObserver& cmd) {
  auto observer = std::make_shared<TerminalObserver>(terminals_, cmd);
  SubscriptionPtr subscription = reteNetwork_.observeQuery(cmd.query, nullptr, cmd.dependencies, observer);
  (*terminals_)[cmd.observerId] = std::move(subscription);
}

std::unique_ptr<PosponedVars> PosponedVarsFuncs::postponedVars(ReteStateVar lastKnownDb, ReteNetwork& reteNetwork) {
  return std::make_unique<PostponedVarsImpl>(std::move(lastKnownDb), reteNetwork);
}

}  // namespace quill::kernel::rete::impl
