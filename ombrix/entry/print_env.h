#pragma once

#include "ombrix/entry/command_line.h"

#include <string>
#include <utility>
#include <vector>

namespace ombrix::entry {

// Writes the process environment to standard output, framed by the header and the h1/h2 markers, then
// replaces the process by an interactive shell when `exec_shell` is given.
void RunPrintEnv(const PrintEnv& options);

// How an interactive shell is started without its start-up files: the arguments before "-i" and the
// variable set for it, by the shell's name.
struct ShellLaunch {
  std::vector<std::string> arguments;  // argument zero (the shell text) first, "-i" last
  std::vector<std::pair<std::string, std::string>> variables;
};
ShellLaunch InteractiveShellLaunch(const std::string& shell);

}  // namespace ombrix::entry
