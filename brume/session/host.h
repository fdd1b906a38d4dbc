#pragma once
// The hidden `host` command: the supervisor of one session.

#include <optional>
#include <string>

#include "brume/session/cli.h"
#include "brume/session/clock.h"
#include "brume/session/errors.h"

namespace brume::session {

// Takes the session lock, starts the session and runs it; 0 after a session, or when another
// process holds the lock. The session loop's deadlines (grace, linger, drain, path checks, hook
// waits) are on `clock`.
CommandResult<uint32_t> run_host(const std::optional<std::string>& session_dir_option, const HostArgs& args,
                                 Clock& clock = steady_clock());

}  // namespace brume::session
