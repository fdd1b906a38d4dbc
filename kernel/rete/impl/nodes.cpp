/*
 * Keeps nodes alive by tracking who retains them, and passes one producer's tokens to many
 * collectors. When a node loses its last retainer its subscription tree closes, and a handle in
 * that tree makes the node let go of its own retainees, so release runs on down the graph.
 * Delivery copes with collectors that come and go meanwhile.
 */
#include "kernel/rete/impl/nodes.h"

#include <fmt/format.h>

namespace quill::kernel::rete::impl {

SubscriptionTreePtr SubscriptionTree::Create(const SubscriptionTreePtr& parent) {
  auto tree = SubscriptionTreePtr(new SubscriptionTree());
  tree->parent_ = parent;
  return tree;
}

void SubscriptionTree::attach(SubscriptionPtr subscription) {
  if (closed_) throw util::IllegalArgumentException("already closed");
  members_.add(std::move(subscription));
}

void SubscriptionTree::close() {
  if (closed_) return;
  const auto self = shared_from_this();  // a member's close may drop the last other reference
  if (auto parent = parent_.lock(); parent && !parent->closed_) parent->members_.remove(self);
  // Set before the members close, so a member that calls back into close returns at once and one
  // that tries to attach gets the exception.
  closed_ = true;
  for (const SubscriptionPtr& member : members_.toArray()) member->close();
}

NodePtr Node::Create(NodeId id) {
  auto node = NodePtr(new Node(id));
  // The handle holds the node weakly: the node owns the tree, and a strong reference would form a
  // cycle.
  node->subscriptionTree_->attach(Subscription::of([weak = std::weak_ptr<Node>(node)] {
    if (auto n = weak.lock()) n->releaseRetainees();
  }));
  return node;
}

void Node::addRetainer(Node* retainer) {
  if (!retainers_) retainers_.emplace();
  retainers_->add(retainer);
}

void Node::addRetainee(NodePtr retainee) { retainees_.push_back(std::move(retainee)); }

void Node::removeRetainer(Node* retainer) {
  if (!retainers_) throw util::IllegalArgumentException("removing retainer from empty set");
  if (!retainers_->remove(retainer)) throw util::IllegalArgumentException("removing retainer which is not there");
  if (retainers_->isEmpty()) {
    const auto self = shared_from_this();  // closing may drop the network's reference
    subscriptionTree_->close();
  }
}

void Node::releaseRetainees() {
  // Emptying the list first lets a second call, from the destructor after the handle has run, find
  // nothing; removing the same retainer twice would throw.
  const auto held = std::exchange(retainees_, {});
  for (const NodePtr& m : held) m->removeRetainer(this);
}

std::string Node::Text() const { return fmt::format("Node@{}", static_cast<const void*>(this)); }

void ObserverNode::addDependant(const MatchPtr& match, Node* dependant) {
  if (!dependants_) dependants_.emplace();
  dependants_->getOrPut(match, [] { return std::make_unique<NodeSet>(); })->add(dependant);
}

std::optional<std::vector<Node*>> ObserverNode::getDependants(const MatchPtr& match) const {
  if (!dependants_) return std::nullopt;
  const auto* set = dependants_->get(match);
  if (!set) return std::nullopt;
  return (*set)->toArray();
}

void ObserverNode::removeDependant(const MatchPtr& match, Node* dependant) {
  if (!dependants_) return;
  if (auto* set = dependants_->get(match)) {
    (*set)->remove(dependant);
    if ((*set)->isEmpty()) dependants_->remove(match);
  }
  if (dependants_->isEmpty()) dependants_.reset();
}

void BroadcasterImpl::invoke(const Token& token) {
  const int32_t n = collectors_.size();
  if (n == 0) return;
  const auto self = shared_from_this();
  if (n == 1) {
    // The copy keeps the collector alive if it removes itself during the call, since delivering_
    // is not raised on this path.
    CollectorPtr only;
    collectors_.forEach([&](const CollectorPtr& c) { only = c; });
    only->invoke(token);
    return;
  }
  std::vector<Collector*> targets;
  targets.reserve(n);
  collectors_.forEach([&](const CollectorPtr& c) { targets.push_back(c.get()); });
  const uint64_t version = version_;
  ++delivering_;
  try {
    for (Collector* c : targets) {
      // After a change, each remaining target is looked up again through a pointer that owns
      // nothing. With targets A, B and C, if A removes C, the version differs, B is still found
      // and served, and C is skipped.
      if (version_ != version && !collectors_.contains(CollectorPtr(CollectorPtr(), c))) continue;
      c->invoke(token);
    }
  } catch (...) {
    if (--delivering_ == 0) removedWhileDelivering_.clear();
    throw;
  }
  if (--delivering_ == 0) removedWhileDelivering_.clear();
}

void BroadcasterImpl::collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) {
  if (collectors_.add(collector)) ++version_;
  scope->attach(Subscription::of([weak = weak_from_this(), collector] {
    if (auto self = weak.lock()) self->remove(collector);
  }));
}

bool BroadcasterImpl::remove(const CollectorPtr& c) {
  if (!collectors_.remove(c)) return false;
  ++version_;
  // A running invoke holds plain pointers to its targets, so a removed collector must live until
  // the outermost delivery ends.
  if (delivering_ > 0) removedWhileDelivering_.push_back(c);
  return true;
}

}  // namespace quill::kernel::rete::impl
