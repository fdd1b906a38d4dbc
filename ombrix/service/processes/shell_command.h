#pragma once
// The command line that makes a login shell run one program after its start-up files, by the
// shell's file name: nu, csh and tcsh, zsh, and every other shell.

#include <string>
#include <vector>

#include "ombrix/service/spawning/command.h"

namespace ombrix::service::processes {

// Throws quill::util::Error "current_exe is not a string: ..." or "shell has no filename: ...".
spawning::Command BuildShellCommand(const std::string& shell, bool interactive, const std::string& executable,
                                    const std::vector<std::string>& arguments);

}  // namespace ombrix::service::processes
