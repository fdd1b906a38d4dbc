#pragma once
// A counting replacement of the global operator new for benchmark programs: AllocationsSoFar() tells
// how many allocations the process has made. Include it in exactly one file of a program.

#include <atomic>
#include <cstdlib>
#include <new>

namespace quill::runtime::bench {

inline std::atomic<long> allocation_count{0};
inline long AllocationsSoFar() { return allocation_count.load(std::memory_order_relaxed); }

}  // namespace quill::runtime::bench

// The replacements below pair malloc with free; GCC cannot see that the two are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  quill::runtime::bench::allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  quill::runtime::bench::allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) &
                                                                        ~(static_cast<std::size_t>(align) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
