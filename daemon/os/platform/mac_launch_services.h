#pragma once
// Starting the daemon through LaunchServices (/usr/bin/open) on macOS, when the launcher runs
// unsandboxed from an application bundle: which bundle, which variables are handed over, and the
// `open` command line, and its run with a time-out. Portable; only the sandbox query needs macOS.

#include "applib/os/os.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::os::platform {

using Environment = std::vector<std::pair<std::string, std::string>>;

// libSystem's sandbox_check of this process with no operation and no filter: non-zero when sandboxed.
// macOS only; UnsupportedOperationException elsewhere.
int32_t nativeSandboxCheck();

struct MacLaunchServicesFuncs {
  static constexpr const char* OPEN_EXECUTABLE = "/usr/bin/open";
  static constexpr const char* APP_BUNDLE_EXTENSION = ".app";
  static constexpr std::chrono::milliseconds OPEN_TIMEOUT{5000};

  using RunOpen = std::function<quill::runtime::Task<bool>(std::vector<std::string>)>;

  // The `.app` directory two levels above the executable's directory (case kept), when it exists.
  static std::optional<std::filesystem::path> appBundle(const std::filesystem::path& executable);
  // macOS, the compiled executable, a bundle, and no sandbox (asked last); else none.
  static std::optional<std::filesystem::path> launchServicesBundle(const std::filesystem::path& executable, app::os::Os os,
                                                                   bool nativeImage, const std::function<bool()>& isSandboxed);
  // PATH, SSH_AUTH_SOCK and every VELMORA_DAEMON_* and VELMORAD_* variable, in the given order.
  static Environment handedEnvironment(const Environment& environment);
  static std::vector<std::string> openCommand(const std::filesystem::path& bundle, const std::filesystem::path& standardOutput,
                                              const std::filesystem::path& standardError, const Environment& environment);
  // True when sandboxed, and when the query fails (logged).
  static bool isSandboxedSafe(const std::function<int32_t()>& sandboxCheck = nativeSandboxCheck);
  // Standard output discarded, standard error kept; true for exit code 0 within the time-out. An
  // overdue command is killed. Each false answer is logged.
  static quill::runtime::Task<bool> runOpen(std::vector<std::string> command, std::chrono::milliseconds timeout = OPEN_TIMEOUT);
  // Hands over the variables of `environment` (the launcher's, in the system's order) that the daemon
  // takes, changed by `applyDebugEnvironment`, and runs `open`; never raises. Paths are taken by value:
  // the task outlives its caller's temporaries.
  static quill::runtime::Task<bool> launchThroughLaunchServicesSafe(std::filesystem::path bundle,
                                                                    std::filesystem::path standardOutput,
                                                                    std::filesystem::path standardError, Environment environment,
                                                                    std::function<void(Environment&)> applyDebugEnvironment,
                                                                    RunOpen run = [](std::vector<std::string> command) {
                                                                      return runOpen(std::move(command));
                                                                    });
};

}  // namespace app::daemon::os::platform
