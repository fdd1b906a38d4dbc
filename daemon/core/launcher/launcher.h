#pragma once
// The launcher mode: settles the installation and the required version, then finds a daemon that
// answers, awaits one that is starting, or starts the installed executable with `run`, and prints the
// launcher output line. Every other way ends the process with an exit code that names the failure.

#include "daemon/core/installation/installation_decision.h"
#include "daemon/core/launcher/launch_args.h"
#include "daemon/core/launcher/process_wrapper.h"
#include "daemon/core/launcher/status_results.h"
#include "kernel/runtime/fwd.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::launcher {

using app::daemon::installation::InstallationDecision;
using quill::runtime::Task;

struct Launcher {
  // Never returns.
  [[noreturn]] static void launcherMain(const std::vector<std::string>& args);
  static Task<void> innerMain(std::vector<std::string> args);
  // A daemon that answers, or the end of the process.
  static Task<DaemonRunningInfo> ensureDaemonRunning();

  static Task<StatusCheckResult> checkDaemonStatus(std::string label);
  static Task<SocketStatusCheckResult> checkDaemonSocketsResponding();
  static Task<std::optional<SocketStatusCheckResult>> checkRuntimeSocketResponding();
  static Task<StatusCheck> checkDaemonRespondingAt(std::string socketPath);

  // The installation step: a candidate installs itself or defers; the installed bundle checks the
  // required version.
  static Task<void> settleInstallation(const LaunchArgs& args);
  static void handleVersionCheck(const Version& required);
  static InstallationDecision shouldInstall();
  static std::optional<Version> installedVersion();
  static Version installedVersionUnsafe();
  static bool preferSnapshotVersion();

  static void applyDebugEnvironment(std::map<std::string, std::string>& environment);
  // The same rule over variables in order: changed ones keep their place, added ones come last.
  static void applyDebugEnvironment(std::vector<std::pair<std::string, std::string>>& environment);
  static bool mainProcessWillSuspend();
  // The daemon's child; none when it was started through LaunchServices (no handle of it yet).
  static Task<std::unique_ptr<ProcessWrapper>> launchMainProcess();
  [[noreturn]] static void exitOnUnexpectedMainExit(int64_t pid, std::optional<DaemonExitCode> code);
};

}  // namespace app::daemon::launcher
