#pragma once
// The exit-code log: the tail of the daemon's own log file. After logging has stopped the run mode
// appends the failure text (when its body failed) and one JSON line {"exitCode":..,"displayString":..};
// a launcher reads the code back from the last line.

#include "daemon/core/shared/exit_code.h"

#include <exception>
#include <filesystem>
#include <optional>

namespace app::daemon::logging {

struct ExitCodeFuncs {
  // Appends to an existing file only; every failure is swallowed.
  static void appendExitCodeSafe(const std::filesystem::path& file, shared::DaemonExitCode code);
  static void appendFailureSafe(const std::filesystem::path& file, const std::exception_ptr& failure);
  // The code of the last non-blank line among the file's last 4,096 bytes; none otherwise.
  static std::optional<shared::DaemonExitCode> readExitCodeSafe(const std::filesystem::path& file);
};

}  // namespace app::daemon::logging
