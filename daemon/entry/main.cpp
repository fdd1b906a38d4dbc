// velmorad: one executable for every role of the daemon program; the first argument picks the mode.
// `run` and `--version` come before the privilege gate; handleUri, sshAskpass and the launcher
// (every other first argument, or none) pass through it.

#include "applib/logger/failure_text.h"
#include "applib/os/os.h"
#include "daemon/core/elevation/privilege_check.h"
#if !defined(_WIN32)
#include "daemon/core/elevation/unix_deelevation.h"
#endif
#include "daemon/core/launcher/launcher.h"
#include "daemon/core/launcher/modes.h"
#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/exit_code.h"
#include "daemon/core/startup/daemon.h"
#include "daemon/os/platform/windows_console.h"
#include "kernel/base/native_text.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonExitCode;
using app::daemon::shared::DaemonExitCodeFuncs;

// The directory of the running executable, else the working directory.
fs::path getBinaryDirectory() {
  std::error_code error;
  try {
    const fs::path executable = app::daemon::shared::BundleFuncs::currentExecutable();
    if (fs::exists(executable, error)) return executable.has_parent_path() ? executable.parent_path() : fs::path(".");
  } catch (const quill::util::IllegalStateException& failure) {
    std::cerr << "Warning: Could not determine executable path: " << failure.what() << std::endl;
  }
  const fs::path working = fs::current_path(error);
  return error || working.empty() ? fs::path(".") : working;
}

// On Linux and macOS a refused process may drop to the sudo account, else it ends with 101. Windows
// refuses an elevated daemon in its run mode, and the launcher relaunches itself de-elevated.
void passPrivilegeGate() {
#if !defined(_WIN32)
  if (!app::os::isUnix()) return;
  using app::daemon::elevation::ElevatedPrivilegeCheck;
  using app::daemon::elevation::UnixDeElevation;
  if (ElevatedPrivilegeCheck::isSafeToRunWithCurrentPrivileges()) return;
  try {
    if (UnixDeElevation::ensureSafePrivileges()) return;
    std::cerr << "Refusing to run: failed to ensure safe privileges" << std::endl;
  } catch (...) {
    std::cerr << "Refusing to run: de-elevation failed with exception: "
              << app::logger::failureReport(std::current_exception()) << std::endl;
  }
  DaemonExitCodeFuncs::exitProcess(DaemonExitCode::DE_ELEVATION_FAILURE);
#endif
}

// `arguments`: the program's own, its name first.
int dispatch(const std::vector<std::string>& arguments) {
  const auto startMark = std::chrono::steady_clock::now();
  std::error_code error;
  if (!fs::is_directory(getBinaryDirectory(), error)) {
    std::cerr << "Failed requirement." << std::endl;
    return 1;
  }
#if defined(_WIN32)
  // The graphical-subsystem executable writes to the console of the process that started it.
  app::daemon::os::platform::WindowsConsoleAttachment::attachToParentConsole();
#endif
  const std::vector<std::string> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  const std::string mode = args.empty() ? std::string() : args.front();
  using namespace app::daemon::launcher;
  if (mode == app::daemon::startup::Daemon::DAEMON_RUN_LAUNCH_ARG) app::daemon::startup::Daemon::daemonMain(startMark);
  if (mode == VersionFuncs::VERSION_LAUNCH_ARG) {
    VersionFuncs::versionMain(args);
    return 0;
  }
  passPrivilegeGate();
  if (mode == HandleUri::HANDLE_URI_LAUNCH_ARG) HandleUri::handleUriMain(args);
  if (mode == SshAskpass::SSH_ASKPASS_LAUNCH_ARG) SshAskpass::sshAskpassMain(args);
  Launcher::launcherMain(args);
}

// A failure that escapes a mode ends the program with its report on standard error and status 1.
int run(int argc, char** argv) {
  try {
    return dispatch(quill::util::CommandLineArguments(argc, argv));
  } catch (...) {
    std::cerr << app::logger::failureReport(std::current_exception()) << std::endl;
    return 1;
  }
}

}  // namespace

// Windows hands main its arguments in the ANSI code page: the wide command line is read instead.
#if defined(_WIN32)
int main() { return run(0, nullptr); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
