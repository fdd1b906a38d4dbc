#include "daemon/core/launcher/installation_funcs.h"

#include "daemon/core/installation/bundle_directories.h"
#include "daemon/core/installation/running_processes.h"
#include "daemon/core/launcher/recovery.h"
#include "daemon/core/lock/lock.h"
#include "daemon/core/runtime/pid_file.h"
#include "daemon/core/runtime/runtime_files.h"
#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/exit_code.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/paths.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <mutex>
#include <optional>

namespace app::daemon::launcher {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::installation::BundleDirectoriesFuncs;
using app::daemon::installation::RunningProcessesFuncs;
using app::daemon::installation::StagedInstallFuncs;
using app::daemon::lock::DaemonLock;
using app::daemon::lock::HeldLock;
using app::daemon::runtime::InstallationProcessInfoFuncs;
using app::daemon::runtime::PidFileFuncs;
using app::daemon::runtime::StartupProcessInfoFuncs;
using app::daemon::shared::BundleFuncs;
using app::daemon::shared::DaemonExitCode;
using app::daemon::shared::DaemonExitCodeFuncs;
using app::daemon::shared::DaemonPaths;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& installLog() {
  static const auto logger = app::logger::taggedLogger("install");
  return logger;
}

fs::path thisExecutable() { return BundleFuncs::thisBundleDirectory() / DaemonPaths::getRelativeExecutablePath(); }

fs::path backupDirectory() { return DaemonPaths::bundlesDirectory() / "current.backup"; }

std::unique_ptr<HeldLock> lockInstallation() {
  installLog()->debug("Acquiring installation lock...");
  auto held = DaemonLock::tryLockInstallation();
  if (!held) {
    installLog()->info("Another installation is already running, retry later");
    DaemonExitCodeFuncs::exitProcess(DaemonExitCode::Launcher::SECONDARY_INSTALLATION);
  }
  installLog()->info("Acquired installation lock");
  return held;
}

Task<std::unique_ptr<HeldLock>> lockDaemon(int retries) {
  const std::string of = "/" + std::to_string(retries) + ")";
  for (int attempt = 0; attempt <= retries; ++attempt) {
    installLog()->debug("Acquiring instance lock (attempt " + std::to_string(attempt) + of + "...");
    if (auto held = DaemonLock::tryLock()) {
      installLog()->info("Acquired instance lock (attempt " + std::to_string(attempt) + of);
      co_return held;
    }
    installLog()->debug("The lock is held by another process");
    std::optional<ProcessHandle> holder;
    if (auto process = StartupProcessInfoFuncs::findDaemonProcessSafe()) holder = process->handle;
    if (!holder) holder = PidFileFuncs::getProcessByPidFile();
    if (!holder) {
      installLog()->warn("Can't find the process holding lock (" + PidFileFuncs::pidFileDiagnosticInfo() + ")");
      co_await rt::Delay(std::chrono::seconds(1));
    } else if (!InstallationFuncs::kill(*holder)) {
      co_await rt::Delay(std::chrono::seconds(1));
    }
  }
  installLog()->error("Failed to install " + BundleFuncs::thisBundleDirectory().string() + " to " +
               DaemonPaths::bundlesDirectory().string() + " after " + std::to_string(retries) +
               " retries (unable to take lock)");
  DaemonExitCodeFuncs::exitProcess(DaemonExitCode::Launcher::SECONDARY_INSTANCE_INSTALLATION_FAILURE);
}

Task<void> backUpCurrentBundle() {
  const fs::path current = DaemonPaths::currentBundleDirectory();
  const fs::path backup = backupDirectory();
  std::error_code error;
  if (!fs::exists(fs::symlink_status(current, error))) co_return;
  installLog()->debug("Backing up " + current.string() + "...");
  RunningProcessesFuncs::terminateProcessesRunningUnder(current, installLog());
  if (fs::exists(fs::symlink_status(backup, error))) {
    installLog()->debug("Deleting previous backup at " + backup.string() + "...");
    co_await BundleDirectoriesFuncs::deleteOrMoveAsideBundleDirectory(backup, installLog());
  }
  co_await app::daemon::installation::WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows(
      "move " + current.string() + " to " + backup.string(), [&] { app::daemon::installation::renameDirectory(current, backup); });
  installLog()->info("Backed up " + current.string() + " to " + backup.string());
}

Task<void> attemptInstall() {
  const fs::path bundle = BundleFuncs::thisBundleDirectory();
  const fs::path current = DaemonPaths::currentBundleDirectory();
  installLog()->info("Installing " + bundle.string() + " to " + current.string() + "...");
  co_await StagedInstallFuncs::stagedInstall(installLog(), StagedInstallFuncs::tempBundlesDirectory(), current,
                                             [&](const fs::path& staging) -> Task<void> {
                                               installLog()->debug("Copying " + bundle.string() + " -> " + staging.string() + "...");
                                               StagedInstallFuncs::copyIntoStaging(bundle, staging / quill::util::PathOfUtf8(DaemonPaths::getBundleDirectoryName()));
                                               installLog()->info("Copied " + bundle.string() + " -> " + staging.string());
                                               co_await backUpCurrentBundle();
                                             });
  installLog()->info("Successfully installed " + bundle.string() + " to " + current.string());
}

Task<void> installThisBundle() {
  InstallationProcessInfoFuncs::writeInstallationProcessInfo();
  std::exception_ptr failure;
  try {
    const auto delay = app::daemon::shared::TestFeaturesFuncs::installationDelay();
    if (delay > std::chrono::nanoseconds::zero()) co_await rt::Delay(delay);
    co_await ShutdownFuncs::shutdownMainProcess();
    auto instanceLock = co_await lockDaemon(InstallationFuncs::kLockRetries);
    try {
      co_await BundleDirectoriesFuncs::deleteInstallationLeftovers(installLog());
      co_await attemptInstall();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await BundleDirectoriesFuncs::deleteInstallationLeftovers(installLog());
    instanceLock->close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  InstallationProcessInfoFuncs::deleteInstallationProcessInfo();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool InstallationFuncs::isSameExecutable(const fs::path& thisExecutable, const fs::path& installed, app::os::Os os) {
  try {
    return RunningProcessesFuncs::samePathText(quill::util::Utf8OfPath(fs::canonical(thisExecutable)),
                                               quill::util::Utf8OfPath(fs::canonical(installed)), os);
  } catch (...) {
    return false;
  }
}

bool InstallationFuncs::isCurrentlyInstalled() {
  static std::mutex lock;
  static std::optional<bool> value;
  std::lock_guard guard(lock);
  if (!value) value = isSameExecutable(thisExecutable(), DaemonPaths::currentDaemonExecutable());
  return *value;
}

bool InstallationFuncs::awaitProcessExit(const ProcessHandle& process, std::chrono::milliseconds timeout) {
  return RunningProcessesFuncs::awaitExit(process, timeout);
}

bool InstallationFuncs::kill(const ProcessHandle& process) {
  return RunningProcessesFuncs::terminate(process, installLog(), "the main process " + std::to_string(process.pid()));
}

Task<void> InstallationFuncs::handleInstallation(std::function<InstallationDecision()> decide) {
  if (isCurrentlyInstalled()) {
    throw quill::util::IllegalStateException("Preventing attempt to install already installed daemon");
  }
  auto installationLock = lockInstallation();
  std::exception_ptr failure;
  try {
    const auto decision = decide();
    if (decision.install()) {
      installLog()->info("Installing: " + decision.reason);
      co_await installThisBundle();
    } else {
      installLog()->info("Skipping installation: " + decision.reason);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  installationLock->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app::daemon::launcher
