#pragma once
// Starting the daemon through LaunchServices (/usr/bin/open) on macOS, when the launcher runs
// unsandboxed from an application bundle: which bundle, which variables are handed over, and the
// `open` command line. Portable; only the sandbox query and the run of `open` need macOS.

#include "applib/os/os.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::os::platform {

struct MacLaunchServicesFuncs {
  static constexpr const char* OPEN_EXECUTABLE = "/usr/bin/open";
  static constexpr const char* APP_BUNDLE_EXTENSION = ".app";

  // The `.app` directory two levels above the executable's directory (case kept), when it exists.
  static std::optional<std::filesystem::path> appBundle(const std::filesystem::path& executable);
  // macOS, the compiled executable, a bundle, and no sandbox (asked last); else none.
  static std::optional<std::filesystem::path> launchServicesBundle(const std::filesystem::path& executable, app::os::Os os,
                                                                   bool nativeImage, const std::function<bool()>& isSandboxed);
  // PATH, SSH_AUTH_SOCK and every VELMORA_DAEMON_* and VELMORAD_* variable, in the given order.
  static std::vector<std::pair<std::string, std::string>> handedEnvironment(
      const std::vector<std::pair<std::string, std::string>>& environment);
  static std::vector<std::string> openCommand(const std::filesystem::path& bundle, const std::filesystem::path& standardOutput,
                                              const std::filesystem::path& standardError,
                                              const std::vector<std::pair<std::string, std::string>>& environment);
};

}  // namespace app::daemon::os::platform
