#pragma once
// IntOpenHashSet / LongOpenHashSet: hash sets of unboxed 32-bit or 64-bit keys, with the table design of
// open_hash_map.h (key 0 outside the table, linear probing, fixed iteration order). The long set offers
// no removal and so never shrinks.

#include "kernel/base/errors.h"
#include "kernel/fastutil/hash_common.h"
#include "kernel/fastutil/open_hash_map.h"

#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

namespace quill::fastutil {

template <class K>
class OpenHashSet {
  static_assert(std::is_same_v<K, int32_t> || std::is_same_v<K, int64_t>);
  static constexpr bool kRemovable = std::is_same_v<K, int32_t>;

 public:
  explicit OpenHashSet(int32_t expected = Hash::DEFAULT_INITIAL_SIZE, float f = Hash::DEFAULT_LOAD_FACTOR) : f_(f) {
    HashCommon::CheckConstruction(expected, f);
    n_ = minN_ = HashCommon::arraySize(expected, f);
    mask_ = n_ - 1;
    maxFill_ = HashCommon::maxFill(n_, f);
    key_.assign(static_cast<size_t>(n_) + 1, 0);
  }

  // A set of the one element, sized for one (LongSet.of).
  static OpenHashSet of(K element)
    requires(!kRemovable)
  {
    OpenHashSet set(1, Hash::DEFAULT_LOAD_FACTOR);
    set.add(element);
    return set;
  }

  int32_t size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  int32_t tableSize() const { return n_; }

  bool contains(K k) const {
    if (k == 0) return containsNull_;
    int32_t pos = detail::HomeSlot(k, mask_);
    for (K curr; (curr = key_[pos]) != 0; pos = (pos + 1) & mask_) {
      if (curr == k) return true;
    }
    return false;
  }

  // True when k was not yet present.
  bool add(K k) {
    if (k == 0) {
      if (containsNull_) return false;
      containsNull_ = true;
    } else {
      int32_t pos = detail::HomeSlot(k, mask_);
      for (K curr; (curr = key_[pos]) != 0; pos = (pos + 1) & mask_) {
        if (curr == k) return false;
      }
      key_[pos] = k;
    }
    if (size_++ >= maxFill_) rehash(HashCommon::arraySize(size_ + 1, f_));
    return true;
  }

  // True when k was present.
  bool remove(K k)
    requires kRemovable
  {
    if (k == 0) {
      if (!containsNull_) return false;
      containsNull_ = false;
      key_[n_] = 0;
      --size_;
      shrinkIfSparse();
      return true;
    }
    int32_t pos = detail::HomeSlot(k, mask_);
    for (K curr; (curr = key_[pos]) != 0; pos = (pos + 1) & mask_) {
      if (curr == k) {
        --size_;
        shiftKeys(pos);
        shrinkIfSparse();
        return true;
      }
    }
    return false;
  }

  class SetIterator {
   public:
    explicit SetIterator(const OpenHashSet& set) : set_(&set), scan_{set.n_, set.size_, set.containsNull_} {}
    bool hasNext() const { return scan_.remaining != 0; }
    K next() { return set_->key_[scan_.next(set_->key_.data(), set_->n_)]; }

   private:
    const OpenHashSet* set_;
    detail::SlotScan scan_;
  };
  SetIterator iterator() const { return SetIterator(*this); }

  // Range-for over the elements in iteration order.
  class Cursor {
   public:
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    Cursor() = default;
    explicit Cursor(const OpenHashSet* set) : set_(set), scan_{set->n_, set->size_, set->containsNull_} { advance(); }
    K operator*() const { return set_->key_[slot_]; }
    Cursor& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return slot_ < 0; }

   private:
    void advance() { slot_ = scan_.remaining == 0 ? -1 : scan_.next(set_->key_.data(), set_->n_); }
    const OpenHashSet* set_ = nullptr;
    detail::SlotScan scan_{};
    int32_t slot_ = -1;
  };
  Cursor begin() const { return Cursor(this); }
  std::default_sentinel_t end() const { return {}; }

  bool operator==(const OpenHashSet& other) const {
    if (this == &other) return true;
    if (size_ != other.size_) return false;
    for (K k : other) {
      if (!contains(k)) return false;
    }
    return true;
  }

  int32_t hashCode() const {
    uint32_t h = 0;
    for (int32_t j = containsNull_ ? size_ - 1 : size_, i = 0; j-- != 0; ++i) {
      while (key_[i] == 0) ++i;
      h += static_cast<uint32_t>(KeyHash(key_[i]));
    }
    return static_cast<int32_t>(h);
  }
  friend int32_t QuillHash(const OpenHashSet& s) { return s.hashCode(); }

 private:
  void shrinkIfSparse() {
    if (n_ > minN_ && size_ < maxFill_ / 4 && n_ > Hash::DEFAULT_INITIAL_SIZE) rehash(n_ / 2);
  }

  void shiftKeys(int32_t pos) {
    for (;;) {
      const int32_t last = pos;
      pos = (last + 1) & mask_;
      K curr;
      for (;;) {
        if ((curr = key_[pos]) == 0) {
          key_[last] = 0;
          return;
        }
        if (detail::MayShiftInto(last, detail::HomeSlot(curr, mask_), pos)) break;
        pos = (pos + 1) & mask_;
      }
      key_[last] = curr;
    }
  }

  void rehash(int32_t newN) {
    std::vector<K> newKey(static_cast<size_t>(newN) + 1, 0);
    const int32_t newMask = newN - 1;
    int32_t i = n_;
    for (int32_t j = containsNull_ ? size_ - 1 : size_; j-- != 0;) {
      while (key_[--i] == 0) {
      }
      int32_t pos = detail::HomeSlot(key_[i], newMask);
      while (newKey[pos] != 0) pos = (pos + 1) & newMask;
      newKey[pos] = key_[i];
    }
    n_ = newN;
    mask_ = newMask;
    maxFill_ = HashCommon::maxFill(n_, f_);
    key_ = std::move(newKey);
  }

  std::vector<K> key_;
  bool containsNull_ = false;
  float f_;
  int32_t n_ = 0;
  int32_t mask_ = 0;
  int32_t maxFill_ = 0;
  int32_t minN_ = 0;  // unused by the long set, which never shrinks
  int32_t size_ = 0;
};

using IntOpenHashSet = OpenHashSet<int32_t>;
using LongOpenHashSet = OpenHashSet<int64_t>;
using IntSet = IntOpenHashSet;
using MutableIntSet = IntOpenHashSet;
using LongSet = LongOpenHashSet;
using MutableLongSet = LongOpenHashSet;

}  // namespace quill::fastutil
