/*
 * Connects what a node subscribes to with the datoms that concern it. A subscription becomes an
 * entry in the pattern index, and the handle that unregisters it goes into a subscription tree, so
 * closing the tree ends it. Lookups go by pattern hash and then drop datom entries that do not
 * fit.
 */
#include "kernel/rete/impl/pattern_index.h"

namespace quill::kernel::rete::impl {

SubscriptionPtr SubscriptionsIndex::sub(const PatternIndexEntryPtr& entry, LongSetPtr patterns) {
  index_.update(entry, std::move(patterns));
  // Updating to an empty set removes the entry from whatever patterns it has by then, not just
  // those given here. The handle keeps a plain pointer to the index, which must outlive it.
  return Subscription::of([this, entry] { index_.update(entry, std::make_shared<const LongSet>(16, 0.75f)); });
}

std::vector<PatternIndexEntryPtr> SubscriptionsIndex::query(tendrildb::EID e, tendrildb::Attribute a,
                                                            const tendrildb::Value& v) const {
  std::vector<PatternIndexEntryPtr> out = index_.get(e, a, v);
  // If hashes collide, an entry for eid 5 can turn up for a datom of eid 7; matches compares the
  // two and drops it. Read sets carry only hashes, so they stay, and one found under two patterns
  // is listed twice.
  std::erase_if(out, [&](const PatternIndexEntryPtr& entry) {
    return entry->isDatomEntry() && !static_cast<const DatomEntry&>(*entry).matches(e, a, v);
  });
  return out;
}

namespace {

class NodeSubscriptionScope final : public SubscriptionScope {
 public:
  NodeSubscriptionScope(SubscriptionTreePtr tree, Node* node, SubscriptionsIndex* index, int32_t depth)
      : tree_(std::move(tree)), node_(node), index_(index), depth_(depth) {}

  void subscribe(std::optional<tendrildb::EID> eid, std::optional<tendrildb::Attribute> attribute,
                 std::optional<tendrildb::Value> value, std::shared_ptr<DatomPort> port) override {
    // Hashed first, because the next statement moves the value away.
    const int64_t pattern = tendrildb::Pattern::patternHash(eid, attribute, value);
    auto entry = std::make_shared<DatomEntry>(node_, eid, attribute, std::move(value), depth_, std::move(port));
    tree_->attach(index_->sub(entry, std::make_shared<const LongSet>(LongSet::of(pattern))));
  }

  void subscribe(LongSetPtr patterns, std::shared_ptr<RevalidationPort> port) override {
    auto entry = std::make_shared<RevalidationEntry>(node_, depth_, std::move(port));
    tree_->attach(index_->sub(entry, std::move(patterns)));
  }

  SubscriptionPtr scope(const std::function<void(const SubscriptionScopePtr&)>& body) override {
    auto child = SubscriptionTree::Create(tree_);
    // Attached before the body runs, so what the body took still closes with the parent if the
    // body throws.
    tree_->attach(child);
    body(ReteNetworkImplFuncs::subscriptionScope(child, node_, index_, depth_));
    return child;
  }

  void attach(SubscriptionPtr subscription) override { tree_->attach(std::move(subscription)); }

 private:
  SubscriptionTreePtr tree_;
  Node* node_;
  SubscriptionsIndex* index_;
  int32_t depth_;
};

class CatchingProducer final : public Producer {
 public:
  CatchingProducer(ProducerPtr inner, std::function<void(std::exception_ptr)> onError)
      : inner_(std::move(inner)), onError_(std::move(onError)) {}
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override {
    // Covers failures during the collection itself, not those of tokens that arrive later. What
    // was attached before the failure stays in the scope.
    try {
      scope->collect(inner_, collector);
    } catch (...) {
      onError_(std::current_exception());
    }
  }

 private:
  ProducerPtr inner_;
  std::function<void(std::exception_ptr)> onError_;
};

}  // namespace

SubscriptionScopePtr ReteNetworkImplFuncs::subscriptionScope(SubscriptionTreePtr tree, Node* node, SubscriptionsIndex* index,
                                                             int32_t depth) {
  return std::make_shared<NodeSubscriptionScope>(std::move(tree), node, index, depth);
}

ProducerPtr ReteNetworkImplFuncs::catching(ProducerPtr producer, std::function<void(std::exception_ptr)> onError) {
  return std::make_shared<CatchingProducer>(std::move(producer), std::move(onError));
}

}  // namespace quill::kernel::rete::impl
