#pragma once
// Bit counting and a cache hint for the bitmap-indexed nodes of the persistent containers.

#include <bit>
#include <cstdint>
#include <memory>

namespace quill::util {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__POPCNT__)
// Whether the processor counts bits in one instruction. Read as false until it is initialised, so a
// container used while statics are set up counts with the portable code.
inline const bool kCpuHasPopcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

// The number of set bits: one instruction where the processor has it, without building the whole
// program for such processors only. (GCC 12's per-processor function clones would do this too, but
// their dispatch ends the program when an exception passes through a clone.)
inline int32_t PopCount(uint32_t x) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__POPCNT__)
  if (kCpuHasPopcnt) {
    uint32_t n;
    asm("popcntl %1, %0" : "=r"(n) : "rm"(x) : "cc");
    return static_cast<int32_t>(n);
  }
#endif
  return std::popcount(x);
}

// Copying or releasing a node's pointers changes the use count of each pointee in turn, and each locked
// add waits for its cache miss before the next one starts. Prefetching the counts of all of them first
// lets the misses overlap. The counts of an object made by make_shared sit just before it.
template <class T>
inline void PrefetchUseCount(const std::shared_ptr<T>& p) {
  if (p) __builtin_prefetch(reinterpret_cast<const char*>(p.get()) - sizeof(long), 1);
}

}  // namespace quill::util
