#pragma once
// Waiting on Windows for the end of a process that need not be our child: a handle of the live
// process, then the system's wait on it, whose callback completes a one-shot result that the task
// awaits, so no runtime thread blocks. The calls sit behind ProcessWaitApi; the real one is built on
// Windows only.

#include "daemon/os/platform/windows_process_api.h"
#include "kernel/runtime/task.h"

#include <cstdint>
#include <memory>

namespace app::daemon::os::platform {

struct WindowsProcessWait {
  // True once the process has exited; false at once when it has no live handle: an id outside
  // 1..2^31-1, no such process, access refused, or an exit code other than STILL_ACTIVE. The handle
  // of the live check is held until the waitable one is open, so the id cannot pass to a new process
  // in between. A signalled handle ends the wait even when the exit code reads STILL_ACTIVE (a
  // process may exit with 259). Cancelling the task withdraws the wait; every handle is closed.
  static quill::runtime::Task<bool> awaitExit(std::shared_ptr<ProcessWaitApi> api, int64_t pid);
  // Waits until the process handle `process` (open with SYNCHRONIZE) is signalled; false at once when
  // the system refuses the wait. Cancelling the task withdraws the wait.
  static quill::runtime::Task<bool> awaitSignalled(std::shared_ptr<ProcessWaitApi> api, Handle process);
};

}  // namespace app::daemon::os::platform
