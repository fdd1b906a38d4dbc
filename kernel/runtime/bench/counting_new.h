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

// Each thread counts on a cache line of its own (threads beyond the slots share them), and the slots
// are summed when read: one counter for all threads was a cache line that every allocation of a
// many-threaded program took from the other CPUs, along with whatever variables shared it.
struct alignas(64) AllocationSlot {
  std::atomic<long> count{0};
  std::atomic<long> freed{0};
};
inline constexpr std::size_t kAllocationSlots = 64;
inline AllocationSlot allocation_slots[kAllocationSlots];
inline std::atomic<std::size_t> next_allocation_slot{0};

inline AllocationSlot& OwnSlot() {
  thread_local AllocationSlot& own =
      allocation_slots[next_allocation_slot.fetch_add(1, std::memory_order_relaxed) % kAllocationSlots];
  return own;
}
inline void CountAllocation() { OwnSlot().count.fetch_add(1, std::memory_order_relaxed); }
inline void Release(void* p) noexcept {
  if (p) OwnSlot().freed.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace detail

inline long AllocationsSoFar() {
  long total = 0;
  for (const auto& slot : detail::allocation_slots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

inline long DeallocationsSoFar() {
  long total = 0;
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
