#pragma once
// A counting replacement of the global operator new for benchmark programs: AllocationsSoFar() tells
// how many allocations the process has made, DeallocationsSoFar() how many blocks operator delete has
// given back, and the Thread... forms the same for the calling thread alone. Include it in exactly one
// file of a program.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#if defined(_WIN32)
#include <malloc.h>  // _aligned_malloc
#endif

namespace quill::runtime::bench {

namespace detail {

// Each thread counts on a cache line of its own, which no other thread writes, so a count is a plain
// load and store with no locked instruction; the slots are summed when read. One counter for all
// threads was a cache line that every allocation took from the other CPUs, and even a thread's own
// locked increment, twice for every block, was a measurable part of a short operation. The slots of
// ended threads keep their counts; threads past the others share the last slot, counted with locked adds.
struct alignas(64) AllocationSlot {
  std::atomic<long> count{0};
  std::atomic<long> freed{0};
};
inline constexpr std::size_t kOwnedSlots = 1024;
inline AllocationSlot allocation_slots[kOwnedSlots + 1];
inline AllocationSlot& shared_allocation_slot = allocation_slots[kOwnedSlots];
inline std::atomic<std::size_t> next_allocation_slot{0};

inline AllocationSlot& OwnSlot() {
  thread_local AllocationSlot& own =
      allocation_slots[std::min(next_allocation_slot.fetch_add(1, std::memory_order_relaxed), kOwnedSlots)];
  return own;
}
inline void Bump(std::atomic<long> AllocationSlot::*counter) {
  AllocationSlot& slot = OwnSlot();
  std::atomic<long>& c = slot.*counter;
  if (&slot == &shared_allocation_slot) {
    c.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}
inline void CountAllocation() { Bump(&AllocationSlot::count); }
// Windows' C runtime has no aligned_alloc: an over-aligned block is _aligned_malloc's there and goes
// back through _aligned_free, which the aligned forms of operator delete call.
inline void* Allocate(std::size_t size, std::size_t align) noexcept {
  if (align <= alignof(std::max_align_t)) return std::malloc(size ? size : 1);
#if defined(_WIN32)
  return _aligned_malloc(size ? size : 1, align);
#else
  return std::aligned_alloc(align, (size + align - 1) & ~(align - 1));
#endif
}
inline void Release(void* p) noexcept {
  if (p) Bump(&AllocationSlot::freed);
  std::free(p);
}
inline void ReleaseAligned(void* p, std::align_val_t align) noexcept {
#if defined(_WIN32)
  if (static_cast<std::size_t>(align) > alignof(std::max_align_t)) {
    if (p) Bump(&AllocationSlot::freed);
    _aligned_free(p);
    return;
  }
#endif
  (void)align;
  Release(p);
}
inline long Summed(std::atomic<long> AllocationSlot::*counter) {
  long total = 0;
  for (const auto& slot : allocation_slots) total += (slot.*counter).load(std::memory_order_relaxed);
  return total;
}

}  // namespace detail

inline long AllocationsSoFar() { return detail::Summed(&detail::AllocationSlot::count); }
inline long DeallocationsSoFar() { return detail::Summed(&detail::AllocationSlot::freed); }
// The calling thread's own counts (a thread past the first 1024 shares its slot with the others).
inline long ThreadAllocationsSoFar() { return detail::OwnSlot().count.load(std::memory_order_relaxed); }
inline long ThreadDeallocationsSoFar() { return detail::OwnSlot().freed.load(std::memory_order_relaxed); }

}  // namespace quill::runtime::bench

// The replacements below pair malloc with free; GCC cannot see that the two are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  quill::runtime::bench::detail::CountAllocation();
  if (void* p = quill::runtime::bench::detail::Allocate(size, alignof(std::max_align_t))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  quill::runtime::bench::detail::CountAllocation();
  if (void* p = quill::runtime::bench::detail::Allocate(size, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete[](void* p) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete(void* p, std::size_t) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { quill::runtime::bench::detail::Release(p); }
void operator delete(void* p, std::align_val_t align) noexcept { quill::runtime::bench::detail::ReleaseAligned(p, align); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept {
  quill::runtime::bench::detail::ReleaseAligned(p, align);
}
