#pragma once
// PersistentHashSet: the immutable set over PersistentHashMap, with the same builder rules: a builder
// changes its own nodes in place, `build()` gives an immutable snapshot, later edits copy.

#include "kernel/persistent/persistent_hash_map.h"

#include <string>

namespace quill::util {

template <class K, class Hash = hashing::DefaultHash<K>, class Eq = std::equal_to<K>>
class PersistentHashSet {
  struct Present {
    bool operator==(const Present&) const = default;
    int32_t hashCode() const { return 0; }
  };
  using Map = PersistentHashMap<K, Present, Hash, Eq>;

 public:
  class Builder;

  PersistentHashSet() = default;

  int32_t size() const { return map_.size(); }
  bool isEmpty() const { return map_.isEmpty(); }
  bool contains(const K& element) const { return map_.containsKey(element); }
  PersistentHashSet add(K element) const { return PersistentHashSet(map_.put(std::move(element), Present{})); }
  PersistentHashSet remove(const K& element) const { return PersistentHashSet(map_.remove(element)); }
  Builder builder() const { return Builder(map_.builder()); }

  class Iterator {
   public:
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using reference = const K&;
    using pointer = const K*;
    using iterator_category = std::forward_iterator_tag;
    Iterator() = default;
    explicit Iterator(typename Map::Iterator it) : it_(it) {}
    reference operator*() const { return it_->first; }
    pointer operator->() const { return &it_->first; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator copy = *this;
      ++it_;
      return copy;
    }
    bool operator==(const Iterator&) const = default;

   private:
    typename Map::Iterator it_;
  };
  Iterator begin() const { return Iterator(map_.begin()); }
  Iterator end() const { return Iterator(map_.end()); }

  bool operator==(const PersistentHashSet& other) const { return map_ == other.map_; }
  // The sum of the elements' hashes, the usual hash of a set.
  int32_t hashCode() const {
    uint32_t h = 0;
    for (const K& k : *this) h += static_cast<uint32_t>(Hash{}(k));
    return static_cast<int32_t>(h);
  }
  // "[a, b]" in iteration order.
  std::string toString() const {
    return hashing::JoinedText(*this, '[', ']', [](std::string& out, const K& k) { hashing::AppendText(out, k); });
  }

  class Builder {
   public:
    explicit Builder(typename Map::Builder b) : b_(std::move(b)) {}
    int32_t size() const { return b_.size(); }
    bool isEmpty() const { return b_.isEmpty(); }
    bool contains(const K& element) const { return b_.containsKey(element); }
    // True when the element was not there yet.
    bool add(K element) {
      const int32_t before = b_.size();
      b_.put(std::move(element), Present{});
      return b_.size() != before;
    }
    // True when the element was there.
    bool remove(const K& element) { return b_.remove(element).has_value(); }
    PersistentHashSet build() { return PersistentHashSet(b_.build()); }
    Iterator begin() const { return Iterator(b_.begin()); }
    Iterator end() const { return Iterator(b_.end()); }

   private:
    typename Map::Builder b_;
  };

 private:
  explicit PersistentHashSet(Map map) : map_(std::move(map)) {}
  Map map_;
};

}  // namespace quill::util
