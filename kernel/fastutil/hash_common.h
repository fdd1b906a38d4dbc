#pragma once
// Table sizing and key mixing shared by the open-addressing containers.

#include "kernel/base/errors.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quill::fastutil {

struct Hash {
  static constexpr int32_t DEFAULT_INITIAL_SIZE = 16;
  static constexpr float DEFAULT_LOAD_FACTOR = 0.75f;
};

namespace HashCommon {

inline constexpr uint32_t INT_PHI = 0x9E3779B9u;
inline constexpr uint64_t LONG_PHI = 0x9E3779B97F4A7C15ull;
inline constexpr int32_t MAX_TABLE_SIZE = 1 << 30;

inline constexpr int32_t mix(int32_t x) {
  const uint32_t h = static_cast<uint32_t>(x) * INT_PHI;
  return static_cast<int32_t>(h ^ (h >> 16));
}

inline constexpr int64_t mix(int64_t x) {
  uint64_t h = static_cast<uint64_t>(x) * LONG_PHI;
  h ^= h >> 32;
  return static_cast<int64_t>(h ^ (h >> 16));
}

// 1 << (64 - clz(x - 1)), with the shift count taken modulo 64: 0 and 1 both give 1.
inline constexpr int64_t nextPowerOfTwo(int64_t x) {
  const uint64_t c = static_cast<uint64_t>(x) - 1;
  const int leading = c == 0 ? 64 : __builtin_clzll(c);
  return static_cast<int64_t>(uint64_t{1} << ((64 - leading) & 63));
}

// Java's narrowing of a double to a 64-bit integer: NaN gives 0, out-of-range values saturate.
inline int64_t SaturatingToLong(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Shortest text that reads back as the same float, with a ".0" on whole numbers (0.75, 1.0).
inline std::string FloatText(float f) {
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

inline int32_t arraySize(int32_t expected, float f) {
  const float quotient = static_cast<float>(expected) / f;
  const int64_t c = SaturatingToLong(std::ceil(static_cast<double>(quotient)));
  const int64_t s = std::max<int64_t>(2, nextPowerOfTwo(c));
  if (s > MAX_TABLE_SIZE) {
    throw util::IllegalArgumentException("Too large (" + std::to_string(expected) +
                                         " expected elements with load factor " + FloatText(f) + ")");
  }
  return static_cast<int32_t>(s);
}

inline int32_t maxFill(int32_t n, float f) {
  const float product = static_cast<float>(n) * f;
  const auto ceiled = static_cast<int32_t>(std::min<double>(std::ceil(static_cast<double>(product)), 2147483647.0));
  return std::min(ceiled, n - 1);
}

// The load factor check and the expected-size check of every container's construction, in this order.
inline void CheckConstruction(int32_t expected, float f) {
  if (!(f > 0 && f < 1)) {
    throw util::IllegalArgumentException("Load factor must be greater than 0 and smaller than 1");
  }
  if (expected < 0) {
    throw util::IllegalArgumentException("The expected number of elements must be nonnegative");
  }
}

}  // namespace HashCommon

// The slot-hash part of a key in hashCode: the key itself, or the low 32 bits of a 64-bit key.
inline constexpr int32_t KeyHash(int32_t k) { return k; }
inline constexpr int32_t KeyHash(int64_t k) { return static_cast<int32_t>(static_cast<uint64_t>(k)); }

// The entry-record hash of a 64-bit key: low 32 bits of (k ^ (k >>> 32)).
inline constexpr int32_t EntryKeyHash(int32_t k) { return k; }
inline constexpr int32_t EntryKeyHash(int64_t k) {
  const auto bits = static_cast<uint64_t>(k);
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}

}  // namespace quill::fastutil
