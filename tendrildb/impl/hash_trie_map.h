#pragma once
// HashTrieMap: a persistent hash map over the radix trie, keyed by the keys' 32-bit hash with a small
// immutable bucket per hash. Edits present an editor: trie nodes made under that editor change in
// place, all others are copied, so copying the handle is a constant-time snapshot and an edit under a
// new editor never disturbs an older handle. Iteration follows trie order, then bucket order.
//
// The holder's discipline makes this safe: once a handle has been shared (forked or published) its
// editor is never presented again.

#include "tendrildb/impl/trie.h"

#include <memory>
#include <utility>
#include <vector>

namespace tendrildb::impl {

using quill::util::Editor;

template <class K, class V, class Hash>
class HashTrieMap {
 public:
  using Entry = std::pair<K, V>;
  using Bucket = std::shared_ptr<const std::vector<Entry>>;

  HashTrieMap() : root_(EmptyTrie<Bucket>()) {}

  const V* get(const K& key) const {
    const Bucket* bucket = RadixTrieFuncs::get(root_, HashOf(key));
    if (bucket == nullptr) return nullptr;
    for (const auto& [k, v] : **bucket)
      if (k == key) return &v;
    return nullptr;
  }

  // Stores value under key; answers whether the key was new.
  bool put(const Editor& editor, const K& key, V value) {
    bool fresh = true;
    root_ = RadixTrieFuncs::update(root_, &editor, HashOf(key), [&](const Bucket* bucket) -> std::optional<Bucket> {
      auto next = bucket ? std::make_shared<std::vector<Entry>>(**bucket) : std::make_shared<std::vector<Entry>>();
      for (auto& [k, v] : *next) {
        if (k == key) {
          v = std::move(value);
          fresh = false;
          return Bucket(std::move(next));
        }
      }
      next->emplace_back(key, std::move(value));
      return Bucket(std::move(next));
    });
    if (fresh) ++size_;
    return fresh;
  }

  // Removes key; answers whether it was there.
  bool remove(const Editor& editor, const K& key) {
    bool found = false;
    root_ = RadixTrieFuncs::update(root_, &editor, HashOf(key), [&](const Bucket* bucket) -> std::optional<Bucket> {
      if (bucket == nullptr) return std::nullopt;
      auto next = std::make_shared<std::vector<Entry>>();
      for (const auto& entry : **bucket) {
        if (entry.first == key) {
          found = true;
        } else {
          next->push_back(entry);
        }
      }
      if (!found) return *bucket;
      if (next->empty()) return std::nullopt;
      return Bucket(std::move(next));
    });
    if (found) --size_;
    return found;
  }

  int32_t size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }

  // f(key, value) for every entry.
  template <class F>
  void forEach(F&& f) const {
    ForEach(root_, [&f](int32_t, const Bucket& bucket) {
      for (const auto& [k, v] : *bucket) f(k, v);
    });
  }

  // Like forEach, but stops when f answers false; answers whether every entry was visited.
  template <class F>
  bool forEachWhile(F&& f) const {
    return root_->reduce([&f](int32_t, const Bucket& bucket) {
      for (const auto& [k, v] : *bucket)
        if (!f(k, v)) return RadixTrieReduceDecision{false};
      return RadixTrieReduceDecision{true};
    });
  }

 private:
  static int32_t HashOf(const K& key) { return static_cast<int32_t>(Hash{}(key)); }

  Trie<Bucket> root_;
  int32_t size_ = 0;
};

}  // namespace tendrildb::impl
