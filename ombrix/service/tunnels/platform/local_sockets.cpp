#include "ombrix/service/tunnels/platform/local_sockets.h"

#include <cerrno>
#include <string>

#include "ombrix/windows/file_metadata.h"

namespace ombrix::service::tunnels::platform {

std::optional<lifecycle::IoError> LocalSocketsRefusal(HostSystem host) {
  if (host == HostSystem::kUnix) return std::nullopt;
  return lifecycle::IoError(EOPNOTSUPP, std::string(windows::kUnixSocketsRefused));
}

}  // namespace ombrix::service::tunnels::platform
