#pragma once
// Whether this build can listen on local (Unix-domain) sockets. A Windows build has no such listener:
// every listen fails at once there, before any path is looked at, and the method's common code
// (span, result logging, the INTERNAL answer) stays as it is on Linux.

#include <optional>

#include "ombrix/entry/lifecycle/io_error.h"

namespace ombrix::service::tunnels::platform {

enum class HostSystem { kUnix, kWindows };

#ifdef _WIN32
inline constexpr HostSystem kThisHost = HostSystem::kWindows;
#else
inline constexpr HostSystem kThisHost = HostSystem::kUnix;
#endif

// The failure (of the kind unsupported) that every listen answers on `host`; none where it can listen.
std::optional<lifecycle::IoError> LocalSocketsRefusal(HostSystem host);

}  // namespace ombrix::service::tunnels::platform
