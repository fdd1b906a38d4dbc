#pragma once
// Whether the process may go on with the privileges it has. Elevated means root's effective user id
// on Linux and macOS (an elevated administrator token on Windows); that is allowed only inside a Linux
// container, or on a Windows account that has no non-elevated token. Verdicts are plain lines on
// standard error, not log records.

#include "applib/os/os.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

namespace app::daemon::elevation {

struct ElevatedPrivilegeCheck {
  // Raises what the platform query raises.
  static bool isRunningElevated();
  // The full decision for this process; never raises.
  static bool isSafeToRunWithCurrentPrivileges();

  struct Inputs {
    app::os::Os os;
    std::function<bool()> isRunningElevated;
    std::function<bool()> isRunningInContainer;
    std::function<bool()> isElevatedOnlyWindowsAccount;
    std::function<std::string()> describeCurrentProcessToken;
  };
  // The decision over its inputs, writing its lines to `err`.
  static bool decide(const Inputs& inputs, std::ostream& err);
};

struct ContainerDetection {
  static constexpr const char* CGROUP_FILE = "/proc/self/cgroup";
  static constexpr const char* MOUNTINFO_FILE = "/proc/self/mountinfo";
  // Docker markers in the two files; fails with IllegalArgumentException "Container detection is only
  // supported on Linux" elsewhere.
  static bool isRunningInContainer();
  static bool isRunningInContainer(const std::filesystem::path& cgroup, const std::filesystem::path& mountinfo,
                                   std::ostream& err);
  // The first line in which `pattern` is found (a search); false for a missing file. Writes "Detected
  // container via <path>: <line>" on a hit. A read failure is raised.
  static bool hasMatchingLineInFile(const std::filesystem::path& file, const std::string& pattern, std::ostream& err);
};

}  // namespace app::daemon::elevation
