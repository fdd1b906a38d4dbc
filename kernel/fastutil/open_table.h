#pragma once
// The key table shared by the open-addressing maps and sets: a power-of-two array of keys (0 marks an
// empty slot) probed linearly from the mixed hash, key 0 kept apart (a flag, and the reserved slot n
// for its value), backward-shift deletion, growth past the fill limit, halving when sparse, and rehash
// from slot n - 1 downwards. A map keeps its values in a parallel array and moves them through the
// callbacks of shiftKeys and rehash; a set passes callbacks that do nothing.

#include "kernel/base/errors.h"
#include "kernel/fastutil/hash_common.h"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace quill::fastutil::detail {

template <class K>
inline int32_t HomeSlot(K k, int32_t mask) {
  return static_cast<int32_t>(HashCommon::mix(k)) & mask;
}

// The step of backward-shift deletion: may the entry at `pos`, whose home is `slot`, move into `last`?
inline bool MayShiftInto(int32_t last, int32_t slot, int32_t pos) {
  return last <= pos ? (last >= slot || slot > pos) : (last >= slot && slot > pos);
}

// The scan shared by every iterator: key 0 first, then occupied slots downwards from n - 1.
struct SlotScan {
  int32_t pos;
  int32_t remaining;
  bool mustReturnNullKey;

  template <class K>
  int32_t next(const K* keys, int32_t n) {
    if (remaining == 0) throw util::NoSuchElementException();
    --remaining;
    if (mustReturnNullKey) {
      mustReturnNullKey = false;
      return n;
    }
    for (;;) {
      if (--pos < 0) throw util::IllegalStateException();  // only when the container changed meanwhile
      if (keys[pos] != 0) return pos;
    }
  }
};

template <class K>
struct OpenTable {
  static_assert(std::is_same_v<K, int32_t> || std::is_same_v<K, int64_t>);

  std::vector<K> key;  // n + 1 slots; slot n belongs to key 0 and always holds 0
  bool containsNull = false;
  float f;
  int32_t n;
  int32_t mask;
  int32_t maxFill;
  int32_t minN;  // the table size at construction; never shrunk below
  int32_t size = 0;

  OpenTable(int32_t expected, float loadFactor) : f(loadFactor) {
    HashCommon::CheckConstruction(expected, loadFactor);
    n = minN = HashCommon::arraySize(expected, loadFactor);
    mask = n - 1;
    maxFill = HashCommon::maxFill(n, loadFactor);
    key.assign(static_cast<size_t>(n) + 1, 0);
  }

  // The entries that occupy table slots (all but key 0).
  int32_t realSize() const { return containsNull ? size - 1 : size; }

  SlotScan scan() const { return SlotScan{n, size, containsNull}; }

  // The slot of k, or -(insertion slot + 1) when k is absent; key 0 is at slot n.
  int32_t find(K k) const {
    if (k == 0) return containsNull ? n : -(n + 1);
    int32_t pos = HomeSlot(k, mask);
    for (K curr; (curr = key[pos]) != 0; pos = (pos + 1) & mask) {
      if (curr == k) return pos;
    }
    return -(pos + 1);
  }

  // Stores k at `pos` (n for key 0) and counts it; true when the table must then grow to grownSize().
  bool place(int32_t pos, K k) {
    if (pos == n) containsNull = true;
    key[pos] = k;
    return size++ >= maxFill;
  }
  int32_t grownSize() const { return HashCommon::arraySize(size + 1, f); }

  // Whether a removal left the table sparse enough to halve it.
  bool sparse() const { return n > minN && size < maxFill / 4 && n > Hash::DEFAULT_INITIAL_SIZE; }

  // Closes the hole at `pos` without tombstones. move(to, from) moves the value of a shifted key;
  // clear(at) empties the value of the slot left free at the end.
  template <class Move, class Clear>
  void shiftKeys(int32_t pos, Move&& move, Clear&& clear) {
    for (;;) {
      const int32_t last = pos;
      pos = (last + 1) & mask;
      K curr;
      for (;;) {
        if ((curr = key[pos]) == 0) {
          key[last] = 0;
          clear(last);
          return;
        }
        if (MayShiftInto(last, HomeSlot(curr, mask), pos)) break;
        pos = (pos + 1) & mask;
      }
      key[last] = curr;
      move(last, pos);
    }
  }

  // Re-places the keys in a table of newN slots, taking them from slot n - 1 downwards (which decides
  // the new layout where keys collide). moved(from, to) moves the value of each key; the value of
  // key 0 is the caller's to move from slot n to slot newN.
  template <class Moved>
  void rehash(int32_t newN, Moved&& moved) {
    std::vector<K> newKey(static_cast<size_t>(newN) + 1, 0);
    const int32_t newMask = newN - 1;
    int32_t i = n;
    for (int32_t j = realSize(); j-- != 0;) {
      while (key[--i] == 0) {
      }
      int32_t pos = HomeSlot(key[i], newMask);
      while (newKey[pos] != 0) pos = (pos + 1) & newMask;
      newKey[pos] = key[i];
      moved(i, pos);
    }
    n = newN;
    mask = newMask;
    maxFill = HashCommon::maxFill(n, f);
    key = std::move(newKey);
  }

  // The wrapping sum over the occupied slots, from slot 0 upwards, of slotHash(slot); key 0 excluded.
  template <class SlotHash>
  uint32_t sumOverSlots(SlotHash&& slotHash) const {
    uint32_t h = 0;
    for (int32_t j = realSize(), i = 0; j-- != 0; ++i) {
      while (key[i] == 0) ++i;
      h += static_cast<uint32_t>(slotHash(i));
    }
    return h;
  }
};

}  // namespace quill::fastutil::detail
