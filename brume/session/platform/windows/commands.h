#pragma once
// Windows: the dispatch of brume-session's commands over the Windows back end, and the program
// entry on the UTF-16 command line. Compiled against the Windows headers only.

#include <optional>
#include <string>

#include "brume/session/cli.h"
#include "brume/session/errors.h"

namespace brume::session::windows {

CommandResult<uint32_t> run_command(const Cli& cli);
// `hook` over the Windows back end (hook_steps.cpp); always 0.
uint32_t run_hook(const std::optional<std::string>& session_dir, const HookArgs& args);
int program_main();

}  // namespace brume::session::windows
