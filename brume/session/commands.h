#pragma once
// The dispatcher of brume-session's commands.

#include "brume/session/cli.h"
#include "brume/session/errors.h"

namespace brume::session {

CommandResult<uint32_t> run_command(const Cli& cli);
// The program: parse, dispatch, print an error as "brume-session: <message> (<code>)"; the exit status.
int program_main(int argc, char** argv);

}  // namespace brume::session
