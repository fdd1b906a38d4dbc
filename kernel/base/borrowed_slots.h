#pragma once
// Borrowed slots: how a path copy of a persistent tree's node keeps the slots it does not change
// without counting a use of each. The copy takes them as bitwise images of its source's slots and holds
// one reference to an origin, a node that owns all of its slots and so keeps what the images point to.
// The copy owns (and counts) only the slots in its owned mask, by index. The rules:
//  - an image is read as any slot is, and copied out with a count of its own, but it is never destroyed
//    or moved from: a node owns every slot before an edit that moves slots, and its release destroys
//    only the slots it owns;
//  - a copy of a borrowing node takes the same origin, so origins never chain, and counts the slots its
//    source owned, since it may outlive its source;
//  - a node that would own more than kMostOwnedWhileBorrowing slots owns them all, which caps what a
//    later copy of it counts;
//  - an origin never changes again: once lent, its tree copies it instead of editing it in place.
// A node has at most 32 slots, the width of the mask.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace quill::util {

inline constexpr int32_t kMostOwnedWhileBorrowing = 8;

// The mask of the first n slots.
inline uint32_t SlotsBelow(uint32_t n) { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }

// [first, last) as images at `to`: the bytes only, no count.
template <class T>
void CopyImages(const T* first, const T* last, T* to) {
  if (first != last) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(first), sizeof(T) * static_cast<size_t>(last - first));
  }
}

// One more use of what `image` points to, kept by the image: the copy that counts it is never destroyed.
template <class T>
void CountUse(const T& image) {
  alignas(T) std::byte spare[sizeof(T)];
  ::new (static_cast<void*>(spare)) T(image);
}

// Each slot in `mask` gets a count of its own.
template <class T>
void CountUses(const T* slots, uint32_t mask) {
  for (uint32_t m = mask; m != 0; m &= m - 1) CountUse(slots[std::countr_zero(m)]);
}

// Each of the first `length` slots that `owned` leaves out gets a count of its own.
template <class T>
void CountUnowned(const T* slots, uint32_t length, uint32_t owned) {
  CountUses(slots, SlotsBelow(length) & ~owned);
}

template <class T>
void DestroyOwned(T* slots, uint32_t owned) {
  for (uint32_t m = owned; m != 0; m &= m - 1) std::destroy_at(slots + std::countr_zero(m));
}

// Whether a node has been lent as an origin. Copies made on several threads at once may mark it
// together; only its own editor reads the mark, on the thread that edits it.
class LendMark {
 public:
  bool lent() const { return lent_.load(std::memory_order_relaxed); }
  void lend() const {
    if (!lent()) lent_.store(true, std::memory_order_relaxed);
  }

 private:
  mutable std::atomic<bool> lent_{false};
};

}  // namespace quill::util
