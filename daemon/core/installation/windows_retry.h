#pragma once
// Windows refuses a file operation with access denied while another process (a virus scanner, an
// indexer, a closing program) still has the file open for a moment: such an operation is tried a few
// times, with growing waits that suspend the task and end at its cancellation.

#include "applib/os/os.h"
#include "kernel/runtime/task.h"

#include <exception>
#include <functional>
#include <string>

namespace app::daemon::installation {

struct WindowsRetryFuncs {
  static constexpr int kAttempts = 5;
  static constexpr int ERROR_ACCESS_DENIED = 5;
  // Once on Linux and macOS; on Windows up to 5 attempts while the action fails with access denied,
  // suspending 200 ms times the attempt number in between.
  static quill::runtime::Task<void> retryOnAccessDeniedIfOnWindows(std::string description, std::function<void()> action,
                                                                   app::os::Os os = app::os::currentOs());
  // A failure whose code is the system's ERROR_ACCESS_DENIED (renameDirectory keeps the native code);
  // a sharing violation or any other code is not one, nor is a portable errno such as EACCES.
  static bool isAccessDenied(const std::exception_ptr& failure);
};

}  // namespace app::daemon::installation
