#pragma once
// The `pid` file in the data directory: the running daemon's process id, one line, written in place.
// Readers (launcher, installer) use it to find the daemon's process and to reject a process that
// reused the id after the daemon ended.

#include "applib/os/os.h"
#include "daemon/core/runtime/process_handle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::runtime {

struct PidFileFuncs {
  static std::filesystem::path pidFilePath();
  // The current process id and the platform's line separator; failures are raised.
  static void writePidFile(const std::filesystem::path& path);
  // The first line as a signed 64-bit decimal; none (silently) without a file, none with a warning for
  // an empty or unparsable file; other read failures are raised.
  static std::optional<int64_t> readPidFile(const std::filesystem::path& path);
  // The live process with that id when it looks like the daemon. Only ids above zero are looked up; a
  // process whose command line or executable cannot be read is not taken for the daemon.
  static std::optional<ProcessHandle> daemonProcessHandle(int64_t pid);
  // Whether the executable's file name is `name` (or `name`.exe on Windows, in any letter case).
  static bool isExecutableNamed(std::string_view executablePath, std::string_view name,
                                app::os::Os os = app::os::currentOs());
  static std::optional<ProcessHandle> getProcessByPidFile();
  // "pid: <pid|null>, processHandle: <true|false>, commandLine: <line|null>"
  static std::string pidFileDiagnosticInfo();
};

}  // namespace app::daemon::runtime
