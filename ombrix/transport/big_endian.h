#pragma once
// 64-bit big-endian integers of the special channel's and the binary side channel's frame headers.

#include <cstdint>
#include <string>

namespace ombrix::transport {

inline void PutBigEndian64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline std::uint64_t GetBigEndian64(const char* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

}  // namespace ombrix::transport
