#pragma once
// PersistentHashMap: an immutable hash map that shares structure between versions (a hash-array-mapped
// trie: 32-way bitmap nodes over the spread 32-bit hash of the key, entries inline, lists of entries where
// whole hashes collide). Every edit gives a new map and leaves the old one as it was; old maps may be
// read from any number of threads.
//
// A Builder makes many edits cheaply: it owns the nodes it has made (they carry the id of its own
// util::Editor token) and changes them in place, copying only nodes it shares with snapshots. `build()`
// gives an immutable snapshot and hands the builder a fresh token, so later edits copy again instead of
// changing the snapshot. A builder can start from any map.
//
//   PersistentHashMap<UID, int64_t> m;
//   auto b = m.builder();
//   b.put(id, 1);
//   PersistentHashMap<UID, int64_t> snapshot = b.build();
//
// Keys hash with Hash (hashing.h by default) and compare with Eq; values compare with ==. Iteration
// order follows the trie and is not sorted.

#include "kernel/base/bits.h"
#include "kernel/base/editor.h"
#include "kernel/base/errors.h"
#include "kernel/persistent/child_array.h"
#include "kernel/persistent/hashing.h"

#include <algorithm>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::util {

template <class K, class V, class Hash = hashing::DefaultHash<K>, class Eq = std::equal_to<K>>
class PersistentHashMap {
 public:
  using Entry = std::pair<K, V>;
  class Builder;

 private:
  static constexpr uint64_t kNoOwner = 0;  // editor ids start at 1: nodes made by plain edits stay shared
  static constexpr int32_t kLastShift = 30;

  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  struct Node {
    uint32_t dataMap = 0;
    uint32_t nodeMap = 0;
    bool collision = false;  // below the last level: entries whose whole hashes are equal, in a list
    uint64_t owner = kNoOwner;
    std::vector<Entry> entries;     // by ascending slot
    ChildArray<NodePtr> children;   // by ascending slot

    explicit Node(uint64_t o) : owner(o) {}
    Node(const Node&) = delete;  // a node is copied for an edit by Editable, with room for it
    bool single() const { return entries.size() == 1 && children.empty(); }
  };

  static uint32_t HashKey(const K& k) { return hashing::Spread(Hash{}(k)); }
  static int32_t SlotOf(uint32_t hash, int32_t shift) { return static_cast<int32_t>((hash >> shift) & 31u); }
  static int32_t IndexOf(uint32_t map, uint32_t bit) { return PopCount(map & (bit - 1)); }

  static bool SameValue(const V& a, const V& b) {
    if constexpr (std::equality_comparable<V>) {
      return a == b;
    } else {
      return false;
    }
  }

  // The node itself when this editor made it (and no copy borrows its children), else a copy of it
  // that the editor owns. The copy has room for `moreEntries` entries and `moreChildren` children
  // beyond the node's, so that the edit that follows (an insertion) does not reallocate the arrays just
  // copied. Its children are borrowed (see ChildArray): a path copy replaces one of them.
  static NodePtr Editable(const NodePtr& node, uint64_t owner, size_t moreEntries = 0, size_t moreChildren = 0) {
    if (owner != kNoOwner && node->owner == owner && !node->children.lent()) return node;
    auto copy = std::make_shared<Node>(owner);
    copy->dataMap = node->dataMap;
    copy->nodeMap = node->nodeMap;
    copy->collision = node->collision;
    copy->entries.reserve(node->entries.size() + moreEntries);
    copy->entries.insert(copy->entries.end(), node->entries.begin(), node->entries.end());
    copy->children.borrow(node->children, node, moreChildren);
    return copy;
  }

  static NodePtr MergeTwo(Entry a, uint32_t ha, Entry b, uint32_t hb, int32_t shift, uint64_t owner) {
    auto node = std::make_shared<Node>(owner);
    if (shift > kLastShift) {
      node->collision = true;
      node->entries.reserve(2);
      node->entries.push_back(std::move(a));
      node->entries.push_back(std::move(b));
      return node;
    }
    const int32_t sa = SlotOf(ha, shift), sb = SlotOf(hb, shift);
    if (sa == sb) {
      node->nodeMap = uint32_t{1} << sa;
      node->children.push_back(MergeTwo(std::move(a), ha, std::move(b), hb, shift + 5, owner));
      return node;
    }
    node->dataMap = (uint32_t{1} << sa) | (uint32_t{1} << sb);
    node->entries.reserve(2);
    if (sa < sb) {
      node->entries.push_back(std::move(a));
      node->entries.push_back(std::move(b));
    } else {
      node->entries.push_back(std::move(b));
      node->entries.push_back(std::move(a));
    }
    return node;
  }

  static const V* Find(const Node* node, const K& key, uint32_t hash) {
    for (int32_t shift = 0;; shift += 5) {
      if (node->collision) {
        for (const Entry& e : node->entries) {
          if (Eq{}(e.first, key)) return &e.second;
        }
        return nullptr;
      }
      const uint32_t bit = uint32_t{1} << SlotOf(hash, shift);
      if (node->dataMap & bit) {
        const Entry& e = node->entries[IndexOf(node->dataMap, bit)];
        return Eq{}(e.first, key) ? &e.second : nullptr;
      }
      if (!(node->nodeMap & bit)) return nullptr;
      node = node->children[IndexOf(node->nodeMap, bit)].get();
    }
  }

  static NodePtr Put(const NodePtr& node, int32_t shift, uint32_t hash, K& key, V& value, uint64_t owner, bool& added) {
    if (node->collision) {
      for (size_t i = 0; i < node->entries.size(); ++i) {
        if (!Eq{}(node->entries[i].first, key)) continue;
        if (SameValue(node->entries[i].second, value)) return node;
        NodePtr e = Editable(node, owner);
        e->entries[i].second = std::move(value);
        return e;
      }
      NodePtr e = Editable(node, owner, 1);
      e->entries.emplace_back(std::move(key), std::move(value));
      added = true;
      return e;
    }
    const uint32_t bit = uint32_t{1} << SlotOf(hash, shift);
    const int32_t di = IndexOf(node->dataMap, bit);
    const int32_t ci = IndexOf(node->nodeMap, bit);
    if (node->dataMap & bit) {
      const Entry& existing = node->entries[di];
      if (Eq{}(existing.first, key)) {
        if (SameValue(existing.second, value)) return node;
        NodePtr e = Editable(node, owner);
        e->entries[di].second = std::move(value);
        return e;
      }
      NodePtr sub = MergeTwo(existing, HashKey(existing.first), Entry(std::move(key), std::move(value)), hash,
                             shift + 5, owner);
      NodePtr e = Editable(node, owner, 0, 1);
      e->entries.erase(e->entries.begin() + di);
      e->dataMap ^= bit;
      e->nodeMap |= bit;
      e->children.insert(static_cast<size_t>(ci), std::move(sub));
      added = true;
      return e;
    }
    if (node->nodeMap & bit) {
      const NodePtr& child = node->children[ci];
      NodePtr n = Put(child, shift + 5, hash, key, value, owner, added);
      if (n == child) return node;
      NodePtr e = Editable(node, owner);
      e->children.replace(static_cast<size_t>(ci), std::move(n));
      return e;
    }
    NodePtr e = Editable(node, owner, 1);
    e->entries.insert(e->entries.begin() + di, Entry(std::move(key), std::move(value)));
    e->dataMap |= bit;
    added = true;
    return e;
  }

  // Removes key when `matches(stored value)` holds; `removed` receives the value taken out.
  template <class Pred>
  static NodePtr Remove(const NodePtr& node, int32_t shift, uint32_t hash, const K& key, Pred& matches, uint64_t owner,
                        std::optional<V>& removed) {
    if (node->collision) {
      for (size_t i = 0; i < node->entries.size(); ++i) {
        if (!Eq{}(node->entries[i].first, key)) continue;
        if (!matches(node->entries[i].second)) return node;
        NodePtr e = Editable(node, owner);
        removed.emplace(std::move(e->entries[i].second));
        e->entries.erase(e->entries.begin() + static_cast<std::ptrdiff_t>(i));
        return e;
      }
      return node;
    }
    const uint32_t bit = uint32_t{1} << SlotOf(hash, shift);
    const int32_t di = IndexOf(node->dataMap, bit);
    if (node->dataMap & bit) {
      if (!Eq{}(node->entries[di].first, key) || !matches(node->entries[di].second)) return node;
      NodePtr e = Editable(node, owner);
      removed.emplace(std::move(e->entries[di].second));
      e->entries.erase(e->entries.begin() + di);
      e->dataMap ^= bit;
      return e;
    }
    if (!(node->nodeMap & bit)) return node;
    const int32_t ci = IndexOf(node->nodeMap, bit);
    const NodePtr& child = node->children[ci];
    NodePtr n = Remove(child, shift + 5, hash, key, matches, owner, removed);
    if (!removed) return node;
    // A child left with one entry (possibly edited in place) moves that entry up into this node.
    if (n->single()) {
      NodePtr e = Editable(node, owner, 1);
      Entry last = n->entries[0];
      e->children.erase(static_cast<size_t>(ci));
      e->nodeMap ^= bit;
      e->entries.insert(e->entries.begin() + di, std::move(last));
      e->dataMap |= bit;
      return e;
    }
    if (n == child) return node;
    NodePtr e = Editable(node, owner);
    e->children.replace(static_cast<size_t>(ci), std::move(n));
    return e;
  }

  // One entry of a bulk put with its hash.
  struct BulkItem {
    uint32_t hash;
    Entry entry;
  };
  // A batch's entries sort by the chunks of five hash bits of their key, the first level's slot
  // first, so that the entries of one slot lie together at every level; the 35 bits of that order
  // leave 29 for the entry's place in the batch (later entries of a key fold over earlier ones).
  static constexpr int32_t kPositionBits = 29;
  static constexpr size_t kMaxBulk = size_t{1} << kPositionBits;
  static uint64_t TrieOrder(uint32_t hash) {
    uint64_t order = 0;
    for (int32_t shift = 0; shift <= kLastShift; shift += 5) order = (order << 5) | ((hash >> shift) & 31u);
    return order;
  }

  // The value a run of entries of one key leaves, folded with merge(key, current or null, incoming) from
  // `current`; counts the key as added when it started absent.
  template <class Merge>
  static V Folded(std::optional<V> current, BulkItem* first, BulkItem* last, Merge& merge, int32_t& added) {
    if (!current) ++added;
    for (BulkItem* i = first; i != last; ++i) {
      current.emplace(merge(i->entry.first, current ? &*current : nullptr, std::move(i->entry.second)));
    }
    return std::move(*current);
  }

  // Below the last level: one list, existing entries first, new keys appended in batch order.
  template <class Merge>
  static NodePtr PutAllCollisions(const NodePtr& node, BulkItem* first, BulkItem* last, Merge& merge, uint64_t owner,
                                  int32_t& added) {
    auto out = std::make_shared<Node>(owner);
    out->collision = true;
    out->entries = node->entries;
    for (BulkItem* i = first; i != last; ++i) {
      auto at = std::find_if(out->entries.begin(), out->entries.end(), [&](const Entry& e) { return Eq{}(e.first, i->entry.first); });
      if (at == out->entries.end()) {
        ++added;
        V value = merge(i->entry.first, nullptr, std::move(i->entry.second));
        out->entries.emplace_back(std::move(i->entry.first), std::move(value));
      } else {
        at->second = merge(i->entry.first, &at->second, std::move(i->entry.second));
      }
    }
    return out;
  }

  // The node with every item of [first, last) put, built once at its final size; untouched children
  // stay shared. The items are in trie order and all share the slots above `shift`.
  template <class Merge>
  static NodePtr PutAll(const NodePtr& node, int32_t shift, BulkItem* first, BulkItem* last, Merge& merge, uint64_t owner,
                        int32_t& added) {
    if (shift > kLastShift) return PutAllCollisions(node, first, last, merge, owner, added);
    const bool mine = owner != kNoOwner && node->owner == owner;  // reachable from the builder only: moved from
    auto out = std::make_shared<Node>(owner);
    uint32_t itemSlots = 0;
    for (BulkItem* i = first; i != last; ++i) itemSlots |= uint32_t{1} << SlotOf(i->hash, shift);
    const uint32_t slots = itemSlots | node->dataMap | node->nodeMap;
    out->entries.reserve(static_cast<size_t>(PopCount(slots)));
    out->children.reserve(static_cast<size_t>(PopCount(node->nodeMap | (itemSlots & ~node->dataMap))));
    size_t di = 0, ci = 0;
    BulkItem* group = first;
    for (uint32_t rest = slots; rest != 0; rest &= rest - 1) {
      const uint32_t bit = rest & (~rest + 1);
      const int32_t slot = std::countr_zero(bit);
      BulkItem* end = group;
      while (end != last && SlotOf(end->hash, shift) == slot) ++end;
      if (node->nodeMap & bit) {
        const NodePtr& child = node->children[ci++];
        out->children.push_back(group == end ? child : PutAll(child, shift + 5, group, end, merge, owner, added));
        out->nodeMap |= bit;
      } else if (node->dataMap & bit) {
        Entry& existing = node->entries[di++];
        PlaceWithExisting(*out, bit, shift, mine ? std::move(existing) : Entry(existing), group, end, merge, owner, added);
      } else {
        PlaceNew(*out, bit, shift, group, end, merge, owner, added);
      }
      group = end;
    }
    return out;
  }

  static bool OneKey(const BulkItem* first, const BulkItem* last) {
    for (const BulkItem* i = first + 1; i < last; ++i) {
      if (!Eq{}(i->entry.first, first->entry.first)) return false;
    }
    return true;
  }

  template <class Merge>
  static void PlaceNew(Node& out, uint32_t bit, int32_t shift, BulkItem* first, BulkItem* last, Merge& merge, uint64_t owner,
                       int32_t& added) {
    if (OneKey(first, last)) {
      K key = first->entry.first;
      out.entries.emplace_back(std::move(key), Folded(std::nullopt, first, last, merge, added));
      out.dataMap |= bit;
      return;
    }
    out.children.push_back(PutAll(EmptyRoot(), shift + 5, first, last, merge, owner, added));
    out.nodeMap |= bit;
  }

  // A slot that holds an entry: the items fold into it when they are all of its key, else the slot
  // becomes a child holding the entry and the items.
  template <class Merge>
  static void PlaceWithExisting(Node& out, uint32_t bit, int32_t shift, Entry existing, BulkItem* first, BulkItem* last,
                                Merge& merge, uint64_t owner, int32_t& added) {
    if (first == last) {
      out.entries.push_back(std::move(existing));
      out.dataMap |= bit;
      return;
    }
    if (OneKey(first, last) && Eq{}(first->entry.first, existing.first)) {
      out.entries.emplace_back(std::move(existing.first), Folded(std::move(existing.second), first, last, merge, added));
      out.dataMap |= bit;
      return;
    }
    // The entry moves one level down, alone, and the items are put into that node (it was counted).
    const uint32_t hash = HashKey(existing.first);
    auto sub = std::make_shared<Node>(owner);
    if (shift + 5 > kLastShift) {
      sub->collision = true;
    } else {
      sub->dataMap = uint32_t{1} << SlotOf(hash, shift + 5);
    }
    sub->entries.push_back(std::move(existing));
    out.children.push_back(PutAll(sub, shift + 5, first, last, merge, owner, added));
    out.nodeMap |= bit;
  }

 public:
  PersistentHashMap() : root_(EmptyRoot()), size_(0) {}

  int32_t size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }

  const V* get(const K& key) const { return Find(root_.get(), key, HashKey(key)); }
  bool containsKey(const K& key) const { return get(key) != nullptr; }

  PersistentHashMap put(K key, V value) const {
    bool added = false;
    NodePtr root = Put(root_, 0, HashKey(key), key, value, kNoOwner, added);
    return root == root_ ? *this : PersistentHashMap(std::move(root), size_ + (added ? 1 : 0));
  }

  PersistentHashMap remove(const K& key) const {
    auto any = [](const V&) { return true; };
    return removeIf(key, any);
  }

  // Removes key only while it maps to a value equal to `value`.
  PersistentHashMap remove(const K& key, const V& value) const {
    auto equal = [&value](const V& stored) { return stored == value; };
    return removeIf(key, equal);
  }

  Builder builder() const { return Builder(*this); }

  // Iteration in trie order: each node's entries, then its children.
  class Iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = const Entry&;
    using pointer = const Entry*;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    explicit Iterator(const Node* root) {
      stack_[0] = {root, 0};
      depth_ = 1;
      settle();
    }
    reference operator*() const { return top().node->entries[top().pos]; }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      ++stack_[depth_ - 1].pos;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const Iterator& other) const {
      return depth_ == other.depth_ && (depth_ == 0 || (top().node == other.top().node && top().pos == other.top().pos));
    }

   private:
    struct Frame {
      const Node* node;
      size_t pos;  // entries first, then children
    };
    const Frame& top() const { return stack_[depth_ - 1]; }
    // Moves to the next entry at or after the current position, or to the end.
    void settle() {
      while (depth_ > 0) {
        Frame& f = stack_[depth_ - 1];
        if (f.pos < f.node->entries.size()) return;
        const size_t child = f.pos - f.node->entries.size();
        if (child < f.node->children.size()) {
          ++f.pos;
          stack_[depth_++] = {f.node->children[child].get(), 0};
        } else {
          --depth_;
        }
      }
    }
    std::array<Frame, 9> stack_{};
    int32_t depth_ = 0;
  };
  using const_iterator = Iterator;

  Iterator begin() const { return Iterator(root_.get()); }
  Iterator end() const { return Iterator(); }

  // Equal when both hold the same keys with equal values.
  bool operator==(const PersistentHashMap& other) const {
    if (root_ == other.root_) return true;
    if (size_ != other.size_) return false;
    for (const Entry& e : *this) {
      const V* theirs = other.get(e.first);
      if (theirs == nullptr || !(*theirs == e.second)) return false;
    }
    return true;
  }

  // The sum over the entries of hash(key) ^ hash(value), the usual hash of a map.
  int32_t hashCode() const {
    uint32_t h = 0;
    for (const Entry& e : *this) {
      h += static_cast<uint32_t>(Hash{}(e.first) ^ hashing::HashOf(e.second));
    }
    return static_cast<int32_t>(h);
  }

  // "{k=v, k=v}" in iteration order.
  std::string toString() const {
    return hashing::JoinedText(*this, '{', '}', [](std::string& out, const Entry& e) {
      hashing::AppendText(out, e.first);
      out += '=';
      hashing::AppendText(out, e.second);
    });
  }

  class Builder {
   public:
    explicit Builder(const PersistentHashMap& from) : root_(from.root_), size_(from.size_), owner_(Editor().id()) {}
    // A copy would share the owner token and so edit the same nodes: builders only move.
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    Builder(Builder&&) noexcept = default;
    Builder& operator=(Builder&&) noexcept = default;

    int32_t size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    const V* get(const K& key) const { return Find(root_.get(), key, HashKey(key)); }
    bool containsKey(const K& key) const { return get(key) != nullptr; }

    void put(K key, V value) {
      bool added = false;
      const uint32_t hash = HashKey(key);
      root_ = Put(root_, 0, hash, key, value, owner_, added);
      if (added) ++size_;
    }

    // The value taken out, or nothing when key was absent.
    std::optional<V> remove(const K& key) {
      auto any = [](const V&) { return true; };
      return removeIf(key, any);
    }

    // Removes key only while it maps to a value equal to `value`; true when it did.
    bool remove(const K& key, const V& value) {
      auto equal = [&value](const V& stored) { return stored == value; };
      return removeIf(key, equal).has_value();
    }

    // Puts every entry at once: merge(key, current value or null, incoming value) gives the value each
    // keeps, folded in batch order where a key is present or repeats. The nodes reached are built once at
    // their final size; the result is the map that puts one by one would make.
    template <class Merge>
    void putAll(std::vector<Entry> entries, Merge merge) {
      if (entries.empty()) return;
      if (entries.size() > kMaxBulk) {
        for (Entry& e : entries) {
          const V* current = get(e.first);
          V value = merge(e.first, current, std::move(e.second));
          put(std::move(e.first), std::move(value));
        }
        return;
      }
      // Sorted as one word each: the trie order above the batch position, so that equal keys keep it.
      std::vector<uint32_t> hashes;
      hashes.reserve(entries.size());
      std::vector<uint64_t> order;
      order.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        hashes.push_back(HashKey(entries[i].first));
        order.push_back(TrieOrder(hashes.back()) << kPositionBits | i);
      }
      std::sort(order.begin(), order.end());
      std::vector<BulkItem> items;
      items.reserve(entries.size());
      for (const uint64_t o : order) {
        const size_t i = o & (kMaxBulk - 1);
        items.push_back(BulkItem{hashes[i], std::move(entries[i])});
      }
      int32_t added = 0;
      root_ = PutAll(root_, 0, items.data(), items.data() + items.size(), merge, owner_, added);
      size_ += added;
    }

    // An immutable snapshot; the builder's later edits copy the nodes they share with it.
    PersistentHashMap build() {
      owner_ = Editor().id();
      return PersistentHashMap(root_, size_);
    }

    Iterator begin() const { return Iterator(root_.get()); }
    Iterator end() const { return Iterator(); }

   private:
    template <class Pred>
    std::optional<V> removeIf(const K& key, Pred& matches) {
      std::optional<V> removed;
      root_ = Remove(root_, 0, HashKey(key), key, matches, owner_, removed);
      if (removed) --size_;
      return removed;
    }

    NodePtr root_;
    int32_t size_;
    uint64_t owner_;
  };

 private:
  PersistentHashMap(NodePtr root, int32_t size) : root_(std::move(root)), size_(size) {}

  static const NodePtr& EmptyRoot() {
    static const NodePtr empty = std::make_shared<Node>(kNoOwner);
    return empty;
  }

  template <class Pred>
  PersistentHashMap removeIf(const K& key, Pred& matches) const {
    std::optional<V> removed;
    NodePtr root = Remove(root_, 0, HashKey(key), key, matches, kNoOwner, removed);
    return removed ? PersistentHashMap(std::move(root), size_ - 1) : *this;
  }

  NodePtr root_;
  int32_t size_;
};

}  // namespace quill::util
