#include "daemon/os/desktop/desktop.h"

#include <cerrno>
#include <cstdio>

namespace app::daemon::os {

LastNativeErrorException::LastNativeErrorException(std::string callName, std::optional<std::string> details)
    : LastNativeErrorException(errno, std::move(callName), std::move(details)) {}

LastNativeErrorException::LastNativeErrorException(int32_t errorCode, std::string callName, std::optional<std::string> details)
    : Error(messageOf(errorCode, callName, details)), errorCode(errorCode), callName(std::move(callName)), details(std::move(details)) {}

std::string LastNativeErrorException::messageOf(int32_t errorCode, const std::string& callName,
                                                const std::optional<std::string>& details) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(errorCode));
  return std::string(code) + " " + callName + (details ? " " + *details : "");
}

}  // namespace app::daemon::os
