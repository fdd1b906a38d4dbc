#pragma once
// The index from datom patterns to the subscriptions that want datoms of that shape, and the
// subscription scope through which producers running in a node subscribe.

#include "kernel/fastutil/open_hash_map.h"
#include "kernel/rete/impl/nodes.h"
#include "kernel/tendrildb/pattern.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quill::kernel::rete::impl {

template <class K, class H = std::hash<K>, class Eq = std::equal_to<K>>
class PatternIndex {
 public:
  using KeySet = AdaptiveSet<K, H, Eq>;

  // Registers k under exactly `newPatterns` (an empty set unregisters it); unchanged hashes stay.
  void update(const K& k, LongSetPtr newPatterns) {
    LongSetPtr old;
    if (auto at = keyToPatterns_.find(k); at != keyToPatterns_.end()) {
      old = std::move(at->second);
      keyToPatterns_.erase(at);
    }
    if (old) {
      for (int64_t h : *old) {
        if (newPatterns && newPatterns->contains(h)) continue;
        if (auto* keys = patternToKeys_.get(h)) {
          (*keys)->remove(k);
          if ((*keys)->isEmpty()) patternToKeys_.remove(h);
        }
      }
    }
    if (!newPatterns) return;
    for (int64_t h : *newPatterns) {
      if (old && old->contains(h)) continue;
      auto* keys = patternToKeys_.get(h);
      if (!keys) {
        patternToKeys_.put(h, std::make_unique<KeySet>());
        keys = patternToKeys_.get(h);
      }
      (*keys)->add(k);
    }
    if (!newPatterns->isEmpty()) keyToPatterns_.emplace(k, std::move(newPatterns));
  }

  // The keys under every pattern of the datom, in the order of its pattern hashes; a key under two
  // of them is listed twice.
  std::vector<K> get(tendrildb::EID e, tendrildb::Attribute a, const tendrildb::Value& v) const {
    std::vector<K> out;
    for (int64_t h : tendrildb::Pattern::patternHashes(e, a, v)) {
      if (const auto* keys = patternToKeys_.get(h)) (*keys)->forEach([&](const K& k) { out.push_back(k); });
    }
    return out;
  }

  const LongSet* patternsOf(const K& k) const {
    auto at = keyToPatterns_.find(k);
    return at == keyToPatterns_.end() ? nullptr : at->second.get();
  }
  bool hasPattern(int64_t h) const { return patternToKeys_.containsKey(h); }
  size_t keyCount() const { return keyToPatterns_.size(); }

 private:
  std::unordered_map<K, LongSetPtr, H, Eq> keyToPatterns_;
  fastutil::Long2ObjectOpenHashMap<std::unique_ptr<KeySet>> patternToKeys_{16, 0.75f};
};

// A subscription of one node. Entries compare by identity.
class PatternIndexEntry {
 public:
  virtual ~PatternIndexEntry() = default;
  PatternIndexEntry(Node* node, int32_t depth) : node(node), depth(depth) {}
  virtual bool isDatomEntry() const = 0;
  Node* node;
  int32_t depth;
};
using PatternIndexEntryPtr = std::shared_ptr<PatternIndexEntry>;

class DatomEntry final : public PatternIndexEntry {
 public:
  DatomEntry(Node* node, std::optional<tendrildb::EID> eid, std::optional<tendrildb::Attribute> attribute,
             std::optional<tendrildb::Value> value, int32_t depth, std::shared_ptr<DatomPort> port)
      : PatternIndexEntry(node, depth), eid(eid), attribute(attribute), value(std::move(value)), port(std::move(port)) {}
  bool isDatomEntry() const override { return true; }
  // Whether the datom fits the pattern (pattern hashes may collide).
  bool matches(tendrildb::EID e, tendrildb::Attribute a, const tendrildb::Value& v) const {
    return (!eid || *eid == e) && (!attribute || *attribute == a) && (!value || *value == v);
  }
  std::optional<tendrildb::EID> eid;
  std::optional<tendrildb::Attribute> attribute;
  std::optional<tendrildb::Value> value;
  std::shared_ptr<DatomPort> port;
};

class RevalidationEntry final : public PatternIndexEntry {
 public:
  RevalidationEntry(Node* node, int32_t depth, std::shared_ptr<RevalidationPort> port)
      : PatternIndexEntry(node, depth), port(std::move(port)) {}
  bool isDatomEntry() const override { return false; }
  std::shared_ptr<RevalidationPort> port;
};

class SubscriptionsIndex {
 public:
  // Registers the entry at once; closing the result unregisters it.
  SubscriptionPtr sub(const PatternIndexEntryPtr& entry, LongSetPtr patterns);
  // The entries concerned by a datom: every read set under one of its patterns, and the datom
  // subscriptions that the datom fits.
  std::vector<PatternIndexEntryPtr> query(tendrildb::EID e, tendrildb::Attribute a, const tendrildb::Value& v) const;
  PatternIndex<PatternIndexEntryPtr, PtrHash>& patternIndex() { return index_; }
  const PatternIndex<PatternIndexEntryPtr, PtrHash>& patternIndex() const { return index_; }

 private:
  PatternIndex<PatternIndexEntryPtr, PtrHash> index_;
};

struct ReteNetworkImplFuncs {
  // The scope over `tree` in which the node's producers at `depth` subscribe.
  static SubscriptionScopePtr subscriptionScope(SubscriptionTreePtr tree, Node* node, SubscriptionsIndex* index, int32_t depth);
  // The producer whose collection hands any failure to `onError` and returns normally.
  static ProducerPtr catching(ProducerPtr producer, std::function<void(std::exception_ptr)> onError);
};

}  // namespace quill::kernel::rete::impl
