#pragma once
// The `hook` command: hands an agent's hook event to the IDE and prints its answer.

#include <optional>
#include <string>

#include "brume/session/cli.h"

namespace brume::session {

// Always 0: a hook of the agent is never failed by this command.
uint32_t run_hook_command(const std::optional<std::string>& session_dir, const HookArgs& args);

}  // namespace brume::session
