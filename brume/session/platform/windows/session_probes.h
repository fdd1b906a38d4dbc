#pragma once
// Windows: the client-side probes of a session over the Winsock session sockets: connect, list and
// stop. Compiled against the Windows headers only.

#include <winsock2.h>

#include <optional>
#include <string>

#include "brume/session/errors.h"
#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/session_socket.h"

namespace brume::session::windows {

CommandResult<std::optional<WinSocket>> connect_session(const std::string& dir, const std::string& id);
CommandStatus remove_stale_socket(const std::string& dir, const std::string& id);
CommandResult<SessionListing> list_sessions(const std::optional<std::string>& option);
CommandResult<StopOutcome> stop_session(const std::optional<std::string>& option, const std::string& id,
                                        std::chrono::milliseconds grace);
// The end of a stop whose Info named `agent`: child_survived while it runs (a process this user may
// not open counts as running), else stopped.
StopOutcome stop_outcome(const std::string& id, const std::optional<ProcessHandle>& agent);

}  // namespace brume::session::windows
