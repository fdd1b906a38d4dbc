#pragma once
// What the pipe test's child writes: a mebibyte on each stream, whose bytes tell their place, so that a
// lost, doubled or swapped piece shows.

#include <cstddef>
#include <cstdint>

namespace app::daemon::openssh::testing {

inline constexpr size_t kFloodBytes = size_t{1} << 20;

inline uint8_t floodByte(int stream, size_t at) {
  return static_cast<uint8_t>((at ^ (at >> 8) ^ (at >> 16)) * 7 + static_cast<size_t>(stream) * 101);
}

}  // namespace app::daemon::openssh::testing
