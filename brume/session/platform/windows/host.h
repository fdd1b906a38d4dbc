#pragma once
// Windows: the hidden `host` command, the supervisor of one session: the agent in a pseudo console
// inside a kill-on-close job, the session's files and Winsock sockets under the portable session loop.
// Compiled against the Windows headers only.

#include <optional>
#include <string>

#include "brume/session/cli.h"
#include "brume/session/errors.h"

namespace brume::session::windows {

// Takes the session lock, starts the session and runs it; 0 after a session, or when another
// process holds the lock for 2 seconds.
CommandResult<uint32_t> run_host(const std::optional<std::string>& session_dir_option, const HostArgs& args);

}  // namespace brume::session::windows
