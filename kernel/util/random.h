#pragma once
// The process-wide default pseudo-random generator: fast, not cryptographic, with independent state per
// thread (no locking between threads), seeded from the operating system's entropy on each thread's
// first use. Transaction seeds and generated identifiers draw from it.

#include <cstdint>
#include <span>

namespace quill::util::DefaultRandom {

uint64_t nextBits();
inline int64_t nextLong() { return static_cast<int64_t>(nextBits()); }
inline int32_t nextInt() { return static_cast<int32_t>(nextBits() >> 32); }
void nextBytes(std::span<uint8_t> out);

}  // namespace quill::util::DefaultRandom
