#pragma once
// What a de-elevated daemon start on Windows hands to CreateProcessWithTokenW: the command line as
// Windows programs split it again, and the environment block (UTF-16LE, sorted by name without regard
// to case, without the compatibility-layer variable). Portable, so that it is built and tested everywhere.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::os::platform {

struct WindowsLaunchFuncs {
  static constexpr const char* kCompatLayerEnv = "__COMPAT_LAYER";

  // The argument as it must appear in a command line (backslashes doubled only before a quote or at
  // the end of a quoted argument).
  static std::string quoteArg(const std::string& arg);
  // Every element quoted, joined by single blanks.
  static std::string buildCommandLine(const std::vector<std::string>& command);

  struct Environment {
    std::vector<std::pair<std::string, std::string>> entries;  // in block order
    std::optional<std::string> droppedCompatLayer;             // the value removed, for the log line
  };
  // The variables ordered by name without regard to case (each character folded to upper, then to
  // lower case, no locale), __COMPAT_LAYER removed in any letter case.
  static Environment deElevatedEnvironment(const std::map<std::string, std::string>& environment);
  // name=value and a NUL per entry, one more NUL at the end, as UTF-16LE bytes.
  static std::string buildEnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& entries);
  // Every "/" as "\\".
  static std::string normalizeSeparators(std::string path);
  // UTF-8 text as UTF-16LE bytes; an invalid sequence fails with IllegalArgumentException.
  static std::string utf16le(const std::string& utf8);
};

}  // namespace app::daemon::os::platform
