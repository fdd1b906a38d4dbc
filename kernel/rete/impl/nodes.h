#pragma once
// The network's units: nodes that hold one another alive through retainer sets, the subscription
// trees that close everything a node (or a scope within it) took, and the broadcaster through which
// one producer's tokens reach any number of collectors.

#include "kernel/rete/impl/adaptive.h"
#include "kernel/rete/matches/node_id.h"
#include "kernel/rete/query.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::kernel::rete {

// A collector that any number of collectors can collect.
class Broadcaster : public Producer, public Collector {};

namespace impl {

// A Subscription that holds subscriptions; closing it closes them. Closing twice does nothing.
class SubscriptionTree final : public Subscription, public std::enable_shared_from_this<SubscriptionTree> {
 public:
  static std::shared_ptr<SubscriptionTree> Create(const std::shared_ptr<SubscriptionTree>& parent = nullptr);

  // IllegalArgumentException "already closed" on a closed tree; the subscription stays open then.
  void attach(SubscriptionPtr subscription);
  // Leaves an open parent, then closes the members in order; they stay members.
  void close() override;
  bool closed() const { return closed_; }
  bool contains(const SubscriptionPtr& s) const { return members_.contains(s); }
  bool remove(const SubscriptionPtr& s) { return members_.remove(s); }
  int32_t size() const { return members_.size(); }

 private:
  SubscriptionTree() = default;
  AdaptiveSet<SubscriptionPtr, PtrHash> members_;
  bool closed_ = false;
  std::weak_ptr<SubscriptionTree> parent_;
};
using SubscriptionTreePtr = std::shared_ptr<SubscriptionTree>;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // A node whose tree holds, first, the handle that releases its retainees when the tree closes.
  static std::shared_ptr<Node> Create(NodeId id);
  // A node that goes before its release handle ran (its tree in the hash form closes in hash order,
  // and a close handler may drop the last reference) still lets go of its retainees.
  ~Node() { releaseRetainees(); }

  NodeId nodeId() const { return nodeId_; }
  const SubscriptionTreePtr& subscriptionTree() const { return subscriptionTree_; }
  bool closed() const { return subscriptionTree_->closed(); }

  void addRetainer(Node* retainer);
  void addRetainee(std::shared_ptr<Node> retainee);
  // IllegalArgumentException "removing retainer from empty set" / "removing retainer which is not
  // there"; the last removal closes the node's tree.
  void removeRetainer(Node* retainer);
  bool retainedBy(Node* retainer) const { return retainers_ && retainers_->contains(retainer); }
  // The retainers in order; none before the first retain.
  std::vector<Node*> retainers() const { return retainers_ ? retainers_->toArray() : std::vector<Node*>{}; }
  int32_t retainerCount() const { return retainers_ ? retainers_->size() : 0; }
  const std::vector<std::shared_ptr<Node>>& retainees() const { return retainees_; }

  // "Node@<address>": identifies the node in log lines.
  std::string Text() const;

 private:
  explicit Node(NodeId id) : subscriptionTree_(SubscriptionTree::Create()), nodeId_(id) {}
  void releaseRetainees();

  std::optional<AdaptiveSet<Node*, PtrHash>> retainers_;
  std::vector<std::shared_ptr<Node>> retainees_;
  SubscriptionTreePtr subscriptionTree_;
  NodeId nodeId_;
};
using NodePtr = std::shared_ptr<Node>;

struct ProducerNode {
  NodePtr node;
  ProducerPtr producer;
};
using ProducerNodePtr = std::shared_ptr<ProducerNode>;

class ObserverNode {
 public:
  ObserverNode(NodePtr node, OnTokensPtr onTokens) : node_(std::move(node)), onTokens_(std::move(onTokens)) {}

  const NodePtr& node() const { return node_; }
  const OnTokensPtr& onTokens() const { return onTokens_; }
  void addDependant(const MatchPtr& match, Node* dependant);
  // The nodes that depend on `match`, or none.
  std::optional<std::vector<Node*>> getDependants(const MatchPtr& match) const;
  // Drops the set of a match when it empties, and the map when that empties.
  void removeDependant(const MatchPtr& match, Node* dependant);
  bool hasDependants() const { return dependants_.has_value(); }

 private:
  using NodeSet = AdaptiveSet<Node*, PtrHash>;
  NodePtr node_;
  OnTokensPtr onTokens_;
  std::optional<AdaptiveMap<MatchPtr, std::unique_ptr<NodeSet>, MatchHash, MatchEq>> dependants_;
};
using ObserverNodePtr = std::shared_ptr<ObserverNode>;

class BroadcasterImpl final : public Broadcaster, public std::enable_shared_from_this<BroadcasterImpl> {
 public:
  static std::shared_ptr<BroadcasterImpl> Create() { return std::shared_ptr<BroadcasterImpl>(new BroadcasterImpl()); }

  // Hands the token to every collector, in the set's order. Collectors added meanwhile get the next
  // token; collectors removed meanwhile get no more.
  void invoke(const Token& token) override;
  // Adds the collector until the scope closes; replays nothing.
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override;
  bool contains(const CollectorPtr& c) const { return collectors_.contains(c); }
  bool remove(const CollectorPtr& c);
  int32_t size() const { return collectors_.size(); }

 private:
  BroadcasterImpl() = default;
  AdaptiveSet<CollectorPtr, PtrHash> collectors_;
  uint64_t version_ = 0;
  int32_t delivering_ = 0;
  // Collectors removed during a delivery stay alive until it ends.
  std::vector<CollectorPtr> removedWhileDelivering_;
};

}  // namespace impl
}  // namespace quill::kernel::rete
