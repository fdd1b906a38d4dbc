#pragma once
// The client of the agent's external-command bridge: relays its standard streams through the bridge's
// Unix-domain socket and ends with the exit code the agent sends.

#include <string>
#include <vector>

namespace ombrix::entry {

// Exit statuses of the client besides the received code.
inline constexpr int kExitIoError = 74;
inline constexpr int kExitProtocolError = 76;
inline constexpr int kExitNoPermission = 77;

// Never returns: every way out ends the process.
[[noreturn]] void RunExternalCliClient(const std::string& entry, const std::vector<std::string>& remaining);

}  // namespace ombrix::entry
