#pragma once
// The gate through which the rete's event loop applies observer commands and changes to the network.
// An observer is added only once the network has reached the database its caller had seen: an
// AddObserver ahead of the network waits, least timestamp first, and is added right after the first
// change that brings the network there. The gate keeps the subscription of every live observer by its
// id, so that RemoveObserver can close it. Used by the event loop only.

#include "kernel/rete/network.h"
#include "kernel/rete/service/rete.h"
#include "kernel/util/priority_queue.h"

#include <memory>
#include <unordered_map>

namespace quill::kernel::rete::impl {

class PosponedVars {
 public:
  virtual ~PosponedVars() = default;
  virtual void command(const ReteCommand& cmd) = 0;
  // Feeds the change to the network, then adds the postponed observers it has brought within reach.
  virtual void propagateChange(const tendrildb::Change& change) = 0;
};

class PostponedVarsImpl final : public PosponedVars {
 public:
  using Terminals = std::unordered_map<ObserverIdPtr, SubscriptionPtr>;

  PostponedVarsImpl(ReteStateVar lastKnownDb, ReteNetwork& reteNetwork);
  void command(const ReteCommand& cmd) override;
  void propagateChange(const tendrildb::Change& change) override;

  size_t postponedCount() const { return postponedObservers_.size(); }
  const Terminals& terminals() const { return *terminals_; }

 private:
  void addTerminal(const AddObserver& cmd);

  ReteStateVar lastKnownDb_;
  util::PriorityQueue<AddObserver> postponedObservers_;
  // Shared with the close handles of the observers' scopes, which may outlive the gate.
  std::shared_ptr<Terminals> terminals_;
  ReteNetwork& reteNetwork_;
};

struct PosponedVarsFuncs {
  static std::unique_ptr<PosponedVars> postponedVars(ReteStateVar lastKnownDb, ReteNetwork& reteNetwork);
};

}  // namespace quill::kernel::rete::impl
