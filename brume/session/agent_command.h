#pragma once
// Turning the agent command into the program to start and its arguments.

#include <string>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/platform/agent_process.h"

namespace brume::session {

// POSIX: a name with a slash is taken against the working directory, any other is searched in the
// PATH of the agent's environment for an executable regular file.
IoResult<std::vector<std::string>> resolve_agent_command(const std::vector<std::string>& command,
                                                         const Environment& env, const std::string& cwd);

}  // namespace brume::session
