#pragma once
// IntOpenHashSet / LongOpenHashSet: hash sets of unboxed 32-bit or 64-bit keys, with the table design of
// open_hash_map.h (key 0 outside the table, linear probing, fixed iteration order). The long set offers
// no removal and so never shrinks.

#include "kernel/base/errors.h"
#include "kernel/fastutil/hash_common.h"
#include "kernel/fastutil/open_hash_map.h"
#include "kernel/fastutil/open_table.h"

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
  explicit OpenHashSet(int32_t expected = Hash::DEFAULT_INITIAL_SIZE, float f = Hash::DEFAULT_LOAD_FACTOR)
      : t_(expected, f) {}

  // A set of the one element, sized for one (LongSet.of).
  static OpenHashSet of(K element)
    requires(!kRemovable)
  {
    OpenHashSet set(1, Hash::DEFAULT_LOAD_FACTOR);
    set.add(element);
    return set;
  }

  int32_t size() const { return t_.size; }
  bool isEmpty() const { return t_.size == 0; }
  int32_t tableSize() const { return t_.n; }

  bool contains(K k) const { return t_.find(k) >= 0; }

  // True when k was not yet present.
  bool add(K k) {
    const int32_t pos = t_.find(k);
    if (pos >= 0) return false;
    if (t_.place(-pos - 1, k)) rehash(t_.grownSize());
    return true;
  }

  // True when k was present.
  bool remove(K k)
    requires kRemovable
  {
    const int32_t pos = t_.find(k);
    if (pos < 0) return false;
    --t_.size;
    if (k == 0) {
      t_.containsNull = false;
    } else {
      t_.shiftKeys(pos, [](int32_t, int32_t) {}, [](int32_t) {});
    }
    if (t_.sparse()) rehash(t_.n / 2);
    return true;
  }

  class SetIterator {
   public:
    explicit SetIterator(const OpenHashSet& set) : set_(&set), scan_(set.t_.scan()) {}
    bool hasNext() const { return scan_.remaining != 0; }
    K next() { return set_->t_.key[scan_.next(set_->t_.key.data(), set_->t_.n)]; }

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
    explicit Cursor(const OpenHashSet* set) : set_(set), scan_(set->t_.scan()) { advance(); }
    K operator*() const { return set_->t_.key[slot_]; }
    Cursor& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return slot_ < 0; }

   private:
    void advance() { slot_ = scan_.remaining == 0 ? -1 : scan_.next(set_->t_.key.data(), set_->t_.n); }
    const OpenHashSet* set_ = nullptr;
    detail::SlotScan scan_{};
    int32_t slot_ = -1;
  };
  Cursor begin() const { return Cursor(this); }
  std::default_sentinel_t end() const { return {}; }

  bool operator==(const OpenHashSet& other) const {
    if (this == &other) return true;
    if (t_.size != other.t_.size) return false;
    for (K k : other) {
      if (!contains(k)) return false;
    }
    return true;
  }

  int32_t hashCode() const {
    return static_cast<int32_t>(t_.sumOverSlots([this](int32_t i) { return KeyHash(t_.key[i]); }));
  }
  friend int32_t QuillHash(const OpenHashSet& s) { return s.hashCode(); }

 private:
  void rehash(int32_t newN) { t_.rehash(newN, [](int32_t, int32_t) {}); }

  detail::OpenTable<K> t_;  // minN is unused by the long set, which never shrinks
};

using IntOpenHashSet = OpenHashSet<int32_t>;
using LongOpenHashSet = OpenHashSet<int64_t>;
using IntSet = IntOpenHashSet;
using MutableIntSet = IntOpenHashSet;
using LongSet = LongOpenHashSet;
using MutableLongSet = LongOpenHashSet;

}  // namespace quill::fastutil
