#pragma once
// One propagation run: per node, the datoms of each of its datom subscriptions, the read sets to
// re-validate and the net tokens that reached each of its input collectors; the nodes with work in a
// queue ordered by NodeId; and what the commit needs (observer token sets, failed nodes).

#include "kernel/rete/impl/pattern_index.h"
#include "kernel/rete/tokens.h"
#include "kernel/util/priority_queue.h"
#include "kernel/tendrildb/db_context.h"

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::kernel::rete::impl {

// A map that walks in insertion order, keyed by object identity. Small maps (most of them hold one
// entry) are searched in order; an index is built once they grow.
template <class K, class V>
class IdentityLinkedMap {
 public:
  // The value under k, made by make() on first use.
  template <class F>
  V& getOrPut(const K& k, F&& make) {
    return entries_[indexOf(k, std::forward<F>(make))].second;
  }
  // The place of k's entry, which stays the same until clear.
  template <class F>
  size_t indexOf(const K& k, F&& make) {
    if (const size_t* found = find(k.get())) return *found;
    entries_.emplace_back(k, make());
    if (!index_.empty()) {
      index_.emplace(k.get(), entries_.size() - 1);
    } else if (entries_.size() > kLinear) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first.get(), i);
    }
    return entries_.size() - 1;
  }
  V& at(size_t index) { return entries_[index].second; }
  V* get(const void* k) {
    const size_t* found = find(k);
    return found ? &entries_[*found].second : nullptr;
  }
  void put(const K& k, V v) { getOrPut(k, [] { return V(); }) = std::move(v); }
  const std::vector<std::pair<K, V>>& entries() const { return entries_; }
  std::vector<std::pair<K, V>>& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  static constexpr size_t kLinear = 8;
  const size_t* find(const void* k) {
    if (index_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first.get() == k) {
          found_ = i;
          return &found_;
        }
      }
      return nullptr;
    }
    auto at = index_.find(k);
    return at == index_.end() ? nullptr : &at->second;
  }

  std::vector<std::pair<K, V>> entries_;
  std::unordered_map<const void*, size_t> index_;
  size_t found_ = 0;
};

class PropagationTask {
 public:
  explicit PropagationTask(NodePtr node) : node(std::move(node)) {}

  // Merges the token into the collector's accumulator: opposite tokens of equal matches cancel.
  void send(const Token& token, const CollectorPtr& input) {
    tokensForCollector.getOrPut(input, [] { return MutableTokenSet(); }).add(token);
  }
  void addDatom(const std::shared_ptr<DatomEntry>& entry, const tendrildb::EAVa& datom) {
    noveltyForDatomEntry.getOrPut(entry, [] { return std::vector<tendrildb::EAVa>(); }).push_back(datom);
  }
  void addRevalidation(const std::shared_ptr<RevalidationEntry>& entry) {
    revalidationEntries.getOrPut(entry, [] { return true; });
  }

  NodePtr node;
  IdentityLinkedMap<std::shared_ptr<DatomEntry>, std::vector<tendrildb::EAVa>> noveltyForDatomEntry;
  IdentityLinkedMap<std::shared_ptr<RevalidationEntry>, bool> revalidationEntries;
  IdentityLinkedMap<CollectorPtr, MutableTokenSet> tokensForCollector;
};

class Propagation {
 public:
  Propagation();

  // The node's pending task; a node without one is queued.
  PropagationTask& initTask(const NodePtr& node);
  // Runs `step` per queued node in node order until the queue is empty; a node given work after its
  // task ran is queued again. "Failed requirement." when tasks are left over.
  void processQueue(const std::function<void(PropagationTask&)>& step);

  MutableTokenSet& observerTokens(const NodePtr& observerNode) {
    return observerTokens_.getOrPut(observerNode, [] { return MutableTokenSet(); });
  }
  // The place of the observer node's accumulator in this run.
  size_t observerTokensIndex(const NodePtr& observerNode) {
    return observerTokens_.indexOf(observerNode, [] { return MutableTokenSet(); });
  }
  MutableTokenSet& observerTokensAt(size_t index) { return observerTokens_.at(index); }
  const IdentityLinkedMap<NodePtr, MutableTokenSet>& observerTokens() const { return observerTokens_; }
  MutableTokenSet* observerTokensOf(const Node* node) { return observerTokens_.get(node); }
  // A later failure of a node replaces its earlier one.
  void recordFailure(const NodePtr& node, std::exception_ptr failure) { failedNodes_.put(node, std::move(failure)); }
  IdentityLinkedMap<NodePtr, std::exception_ptr>& failedNodes() { return failedNodes_; }
  // Nodes whose work of this run ended without a failure.
  void recordSuccess(const NodePtr& node) { succeededNodes_.push_back(node); }
  const std::vector<NodePtr>& succeededNodes() const { return succeededNodes_; }
  size_t pendingTasks() const { return tasks_.size(); }

 private:
  IdentityLinkedMap<NodePtr, MutableTokenSet> observerTokens_;
  IdentityLinkedMap<NodePtr, std::exception_ptr> failedNodes_;
  std::vector<NodePtr> succeededNodes_;
  std::unordered_map<const Node*, std::unique_ptr<PropagationTask>> tasks_;
  struct NodeOrder {
    int operator()(const Node* a, const Node* b) const { return CompareNodeIds(a->nodeId(), b->nodeId()); }
  };
  // The tasks hold the queued nodes.
  util::PriorityQueue<const Node*, NodeOrder> q_{NodeOrder()};
};

// The databases of the change being propagated on this thread: the network switches the thread's
// context to the one before the change while a retraction travels, to the one after for assertions.
class PropagationDatabases {
 public:
  PropagationDatabases(tendrildb::DbContext& context, tendrildb::QPtr before, tendrildb::QPtr after);
  ~PropagationDatabases();
  PropagationDatabases(const PropagationDatabases&) = delete;
  PropagationDatabases& operator=(const PropagationDatabases&) = delete;

  // Runs f with the context switched to `q`, and back afterwards, also on failure.
  static void under(tendrildb::DbContext& context, const tendrildb::QPtr& q, const std::function<void()>& f);
  // Runs f under the database before the change when a change is being propagated on this thread,
  // else as it is.
  static void underDbBefore(const std::function<void()>& f);
  void underBefore(const std::function<void()>& f) const { under(context_, before_, f); }
  void underAfter(const std::function<void()>& f) const { under(context_, after_, f); }

 private:
  tendrildb::DbContext& context_;
  tendrildb::QPtr before_;
  tendrildb::QPtr after_;
  const PropagationDatabases* previous_;
};

}  // namespace quill::kernel::rete::impl
