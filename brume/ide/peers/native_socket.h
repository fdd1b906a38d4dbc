#pragma once
// The system's handle of a socket: a descriptor on Linux, a SOCKET on Windows.

#include <cstdint>

namespace brume::peers {

#ifdef _WIN32
using NativeSocket = uintptr_t;
inline constexpr NativeSocket kNoSocket = ~uintptr_t{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace brume::peers
