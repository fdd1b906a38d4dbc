#pragma once
// POSIX shell scripts as the remote side receives them: without comments and blank lines, or joined
// into one command line. Both work on a few fixed texts per line and do not parse shell syntax.

#include <string>
#include <vector>

namespace app::daemon::ssh::deploy {

struct ShellScriptsFuncs {
  static std::vector<std::string> removeCommentsAndShellLine(const std::vector<std::string>& lines);
  static std::string asOneliner(const std::string& script);
  // Splits at CR LF, LF or CR; a terminator at the very end gives a last, empty line.
  static std::vector<std::string> splitLines(const std::string& text);
};

}  // namespace app::daemon::ssh::deploy
