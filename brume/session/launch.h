#pragma once
// Starting the supervisor of a new session, detached from `run`.

#include <string>
#include <vector>

#include "brume/session/cli.h"
#include "brume/session/client.h"
#include "brume/session/command_flow.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_socket.h"

namespace brume::session {

// Starts the supervisor while the caller holds the session lock; gives it pinned.
CommandResult<ProcessPin> spawn_detached_supervisor(const std::string& dir, const RunArgs& args, WindowSize size,
                                                    const LockFile& lock);

}  // namespace brume::session
