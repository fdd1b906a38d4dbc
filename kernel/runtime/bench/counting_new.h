#pragma once
// A counting replacement of the global operator new for benchmark programs: AllocationsSoFar() tells
// how many allocations the process has made, DeallocationsSoFar() how many blocks operator delete has
// given back. Include it in exactly one file of a program.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quill::runtime::bench {

namespace detail {

// Each thread counts on a cache line of its own, which no other thread writes, so a count is a plain
// load and store with no locked instruction; the slots are summed when read. One counter for all
// threads was a cache line that every allocation took from the other CPUs, and even a thread's own
// locked increment, twice for every block, was a measurable part of a short operation. The slots of
// ended threads keep their counts; threads past the array share one slot, counted with locked adds.
struct alignas(64) AllocationSlot {
  std::atomic<long> count{0};
  std::atomic<long> freed{0};
};
inline constexpr std::size_t kAllocationSlots = 1024;
inline AllocationSlot allocation_slots[kAllocationSlots];
inline AllocationSlot shared_allocation_slot;
inline std::atomic<std::size_t> next_allocation_slot{0};

struct OwnedSlot {
  AllocationSlot* slot;
  bool exclusive;
};

inline OwnedSlot OwnSlot() {
  thread_local const OwnedSlot own = [] {
    const std::size_t i = next_allocation_slot.fetch_add(1, std::memory_order_relaxed);
    return i < kAllocationSlots ? OwnedSlot{&allocation_slots[i], true} : OwnedSlot{&shared_allocation_slot, false};
  }();
  return own;
}
inline void Bump(std::atomic<long>& counter, bool exclusive) {
  if (exclusive) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
}
inline void CountAllocation() {
  const OwnedSlot own = OwnSlot();
  Bump(own.slot->count, own.exclusive);
}
inline void Release(void* p) noexcept {
  if (p) {
    const OwnedSlot own = OwnSlot();
    Bump(own.slot->freed, own.exclusive);
  }
  std::free(p);
}

}  // namespace detail

inline long AllocationsSoFar() {
  long total = detail::shared_allocation_slot.count.load(std::memory_order_relaxed);
  for (const auto& slot : detail::allocation_slots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

inline long DeallocationsSoFar() {
  long total = detail::shared_allocation_slot.freed.load(std::memory_order_relaxed);
  for (const auto& slot : detail::allocation_slots) total += slot.freed.load(std::memory_order_relaxed);
  return total;
}

}  // namespace quill::runtime::bench

// The replacements below pair malloc with free; GCC cannot see that the two are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  quill::runtime::bench::detail::CountAllocation();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  quill::runtime::bench::detail::CountAllocation();
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) &
                                                                        ~(static_cast<std::size_t>(align) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete[](void* p) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete(void* p, std::size_t) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { quill::runtime::bench::detail::Release(p); }
