#pragma once
// The ordinary start of a child on Windows, with the launcher's own token (CreateProcessW): standard
// input from a pipe whose write end stays with the launcher, output and errors appended to their
// files, and the description's environment as the child's whole environment.

#include "daemon/os/platform/windows_deelevation.h"

#include <cstdint>
#include <filesystem>

namespace app::daemon::os::platform {

struct StartedChild {
  uint32_t pid = 0;
  Handle process = 0;
  Handle inputWriter = 0;  // the write end of the child's standard input
};

struct WindowsChildStart {
  // Raises IOException with the failed call and its error code when the pipe, a file or the process
  // cannot be made, after closing what it had opened; IllegalArgumentException for an empty command
  // and IllegalStateException for output or errors not going to a file. Once started, only the
  // process and the pipe's write end stay open, both the caller's.
  static StartedChild start(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch, const DeElevatedLaunch& description,
                            const std::filesystem::path& currentDirectory);
};

}  // namespace app::daemon::os::platform
