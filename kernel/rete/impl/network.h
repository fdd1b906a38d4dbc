#pragma once
// ReteNetworkImpl: interning and observing queries (hydration), change propagation and commit.
// Failures of single nodes are isolated: they reach the observers that hold the failed node as
// failure matches (retracted again when the node fails anew or recovers), unless the network was made
// to fail hard.

#include "kernel/fastutil/open_hash_map.h"
#include "kernel/rete/impl/pattern_index.h"
#include "kernel/rete/impl/propagation.h"
#include "kernel/rete/network.h"
#include "kernel/rete/rete_state.h"
#include "kernel/runtime/state.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace quill::kernel::rete::impl {

class InternedQuery;

// The node ids of one observed query: (observer number, 1), (observer number, 2), ...
class IdGen {
 public:
  explicit IdGen(int32_t observerId) : observerId_(observerId) {}
  NodeId nextQueryId() { return NodeId::Of(observerId_, next_++); }

 private:
  int32_t observerId_;
  int32_t next_ = 1;
};
using IdGenPtr = std::shared_ptr<IdGen>;

struct QueryPtrHash {
  size_t operator()(const QueryPtr& q) const { return static_cast<uint32_t>(q->Hash()); }
};
struct QueryPtrEq {
  bool operator()(const QueryPtr& a, const QueryPtr& b) const { return a == b || a->Equals(*b); }
};

class ReteNetworkImpl final : public ReteNetwork {
 public:
  ReteNetworkImpl(ReteStateVar lastKnownDb, bool failWhenPropagationFailed, bool performAdditionalChecks);
  // Disposes every observer still registered.
  ~ReteNetworkImpl() override;
  ReteNetworkImpl(const ReteNetworkImpl&) = delete;
  ReteNetworkImpl& operator=(const ReteNetworkImpl&) = delete;

  SubscriptionPtr observeQuery(const QueryPtr& query, const QueryTracingKey* tracingKey,
                               const std::vector<MatchPtr>& dependencies, const QueryObserverPtr& observer) override;
  void propagateChange(const tendrildb::Change& change) override;

  QueryScopePtr queryScope(const NodePtr& node, int32_t depth, const IdGenPtr& idGen);
  // The query's producer in the scope, its failures recorded against the node.
  ProducerPtr safeProducer(const QueryPtr& query, const QueryScopePtr& scope, const NodePtr& node);
  ProducerNodePtr internQuery(const QueryPtr& query, const std::function<ProducerNodePtr()>& nodeBuilder);
  // `retainer` keeps `node` alive; a second retention by the same retainer counts once.
  static void retain(const NodePtr& node, Node* retainer);
  void addObserver(const ObserverNodePtr& observerNode, const std::vector<MatchPtr>& dependencies);

  // What tests look at.
  const ReteStateVar& lastKnownDb() const { return lastKnownDb_; }
  bool hydrating() const { return hydrating_; }
  bool busy() const { return propagation_ != nullptr; }
  int32_t nextObserverId() const { return nextObserverId_; }
  size_t producerCount() const { return producers_.size(); }
  size_t observerCount() const { return static_cast<size_t>(observers_.size()); }
  ProducerNodePtr producerNode(const QueryPtr& interned) const;
  ObserverNodePtr observerNode(NodeId id) const;
  SubscriptionsIndex& subscriptionIndex() { return subscriptionIndex_; }
  bool performAdditionalChecks() const { return performAdditionalChecks_; }

 private:
  friend class NetworkQueryScope;
  friend class RoutingCollector;
  friend class TerminalCollector;

  // The producer of a query inside the scope of node N at depth d (the shared one, when interned).
  ProducerPtr producerIn(const QueryPtr& query, const NodePtr& node, int32_t depth, const IdGenPtr& idGen);
  Propagation& current();
  void nodeStep(PropagationTask& task, const PropagationDatabases& dbs, Propagation& p);
  void commit(const tendrildb::Change& change, Propagation& p);
  void propagateFailures(const NodePtr& failed, const NodePtr& node, std::exception_ptr x, Propagation& p);
  // Retracts the failure matches that observers hold for a node that has run again.
  void retractDeliveredFailures(const NodePtr& node, Propagation& p);
  void rememberFailure(const NodePtr& failed, const NodePtr& observer, const MatchPtr& failure);
  // Closes the observers that declared `match` of observer `id` a dependency.
  void closeDependants(NodeId id, const MatchPtr& match);

  ReteStateVar lastKnownDb_;
  SubscriptionsIndex subscriptionIndex_;
  std::unordered_map<QueryPtr, ProducerNodePtr, QueryPtrHash, QueryPtrEq> producers_;
  fastutil::Long2ObjectOpenHashMap<ObserverNodePtr> observers_{16, 0.75f};
  std::unique_ptr<Propagation> propagation_;
  int32_t nextObserverId_ = 0;
  // Counts installed propagations (hydrations included).
  uint64_t runs_ = 0;
  bool hydrating_ = false;
  bool failWhenPropagationFailed_;
  bool performAdditionalChecks_;

  // Per failed node, the failure matches that observers received for it.
  struct Delivered {
    std::weak_ptr<Node> observer;
    MatchPtr failure;
  };
  struct FailureRecord {
    std::weak_ptr<Node> node;
    std::vector<Delivered> delivered;
  };
  std::unordered_map<const Node*, FailureRecord> deliveredFailures_;
};

}  // namespace quill::kernel::rete::impl
