#pragma once
// Self-installation of the running bundle into the bundles directory's `current`: under the
// installation lock, after the install decision, the running daemon is stopped, the single-instance
// lock taken, the bundle staged, `current` backed up to `current.backup` and the staging moved in.

#include "applib/os/os.h"
#include "daemon/core/installation/installation_decision.h"
#include "daemon/core/runtime/process_handle.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <filesystem>
#include <functional>

namespace app::daemon::launcher {

using app::daemon::installation::InstallationDecision;
using app::daemon::runtime::ProcessHandle;
using quill::runtime::Task;

struct InstallationFuncs {
  static constexpr int kLockRetries = 10;

  // This executable is the installed one (real paths compared); computed once.
  static bool isCurrentlyInstalled();
  // The real paths are equal, on Windows without regard to letter case; false when either cannot be resolved.
  static bool isSameExecutable(const std::filesystem::path& thisExecutable, const std::filesystem::path& installed,
                               app::os::Os os = app::os::currentOs());
  // Ends a daemon process: polite request, 1 s, forced end, 1 s; true when it has ended.
  static bool kill(const ProcessHandle& process);
  static bool awaitProcessExit(const ProcessHandle& process, std::chrono::milliseconds timeout);
  // Installs this bundle when `decide` says so. Ends the process with 44 when another installer holds
  // the installation lock and with 45 when the instance lock cannot be taken; other failures raise.
  static Task<void> handleInstallation(std::function<InstallationDecision()> decide);
};

}  // namespace app::daemon::launcher
