#pragma once
// The process token: a text that names one run of one process (the pid and the process's start, on
// Linux with the boot id), so that a reused pid is told apart. Tokens are compared as whole texts.
// The daemon's own version text sits here as well: both identify the running daemon.

#include <cstdint>
#include <optional>
#include <string>

namespace app::daemon::shared {

struct ProcessTokenFuncs {
  // "<pid>:<boot id as read>:<field 22 of /proc/<pid>/stat>" on Linux; none for a pid below 1 or a
  // process that cannot be read. Raises what the platform raises.
  static std::optional<std::string> processToken(int64_t pid);
  // Never raises: logs "Cannot compute process token for <pid>" and answers none.
  static std::optional<std::string> processTokenSafe(int64_t pid);
  static int64_t currentPid();
  static const std::optional<std::string>& currentProcessToken();
};

struct DaemonVersion {
  // major.minor.patch, with "-" and a qualifier when there is one.
  static const std::string& CURRENT_STRING();
};

}  // namespace app::daemon::shared
