#include "daemon/core/launcher/launcher.h"

#include "applib/logger/failure_text.h"
#include "applib/worker/duration_text.h"
#include "daemon/core/installation/bundle_directories.h"
#include "daemon/core/launcher/installation_funcs.h"
#include "daemon/core/launcher/recovery.h"
#include "daemon/core/runtime/pid_file.h"
#include "daemon/core/runtime/runtime_files.h"
#include "daemon/core/shared/exit_code.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/launcher_output.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/logging/log_setup.h"
#include "daemon/os/files/private_files.h"
#include "daemon/os/platform/mac_launch_services.h"
#include "daemon/os/process/child_process.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"
#include "kernel/base/whole_file.h"
#include "kernel/runtime/runtime.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstring>
#include <iostream>

namespace app::daemon::launcher {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::installation::InstallationDecisionFuncs;
using app::daemon::runtime::DaemonStartupProcessInfo;
using app::daemon::runtime::InstallationProcessInfoFuncs;
using app::daemon::runtime::PidFileFuncs;
using app::daemon::runtime::SocketInfoFuncs;
using app::daemon::runtime::StartupProcessInfoFuncs;
using app::daemon::shared::DaemonExitCodeFuncs;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonSocket;
using app::daemon::shared::DaemonVersion;
using app::daemon::shared::FeaturesFuncs;
using app::daemon::shared::reasonName;
using Codes = app::daemon::shared::DaemonExitCode::Launcher;

namespace {

constexpr const char* ENV_DEBUG_PORT = "VELMORAD_DEBUG_PORT";
constexpr const char* ENV_MAIN_PROCESS_DEBUG_PORT = "VELMORAD_MAIN_PROCESS_DEBUG_PORT";
constexpr const char* ENV_PREFER_SNAPSHOT = "VELMORA_DAEMON_PREFER_SNAPSHOT_VERSION";
constexpr std::chrono::seconds kProbeLimit{2};
constexpr std::chrono::milliseconds kPollPause{100};

const std::shared_ptr<app::logger::TaggedLogger>& launchLog() {
  static const auto logger = app::logger::taggedLogger("launch");
  return logger;
}

std::optional<std::string> env(const char* name) { return quill::util::EnvironmentVariable(name); }

std::string reasonText(const std::optional<StatusCheckFailureReason>& reason) {
  return reason ? std::string(reasonName(*reason)) : std::string("null");
}

std::string startupInfoText(const std::optional<DaemonStartupProcessInfo>& info) { return info ? info->text() : "null"; }

void exitFromCurrentlyInstalledDuringInstallation(const ProcessHandle& installer) {
  launchLog()->info("This bundle is currently installed, exiting to allow concurrent installation " +
              std::to_string(installer.pid()));
  DaemonExitCodeFuncs::exitProcess(Codes::CONCURRENT_INSTALLATION);
}

void exitIfCurrentInstalledAndForeignInstallerActive() {
  if (!InstallationFuncs::isCurrentlyInstalled()) return;
  if (auto installer = InstallationProcessInfoFuncs::activeForeignInstallationProcess()) {
    exitFromCurrentlyInstalledDuringInstallation(*installer);
  }
}

Task<std::optional<DaemonRunningInfo>> awaitActiveConcurrentInstallationOrExit() {
  const auto installer = InstallationProcessInfoFuncs::activeForeignInstallationProcess();
  if (!installer) co_return std::nullopt;
  if (InstallationFuncs::isCurrentlyInstalled()) exitFromCurrentlyInstalledDuringInstallation(*installer);
  launchLog()->info("This bundle is not installed, awaiting concurrent installation " + std::to_string(installer->pid()));
  while (!InstallationFuncs::awaitProcessExit(*installer, kPollPause)) co_await rt::Yield();
  const auto outcome = co_await Launcher::checkDaemonSocketsResponding();
  if (const auto* ok = std::get_if<SocketStatusCheckResult::Ok>(&outcome.value)) co_return toMainProcessInfo(*ok);
  co_return std::nullopt;
}

void logDaemonLaunched(int64_t pid) { launchLog()->info("Daemon launched (" + std::to_string(pid) + ")"); }

[[noreturn]] void exitOnLostDiscoveredMainProcess(ProcessWrapper& process, const std::optional<StatusCheckFailureReason>& reason) {
  if (process.hasExited()) Launcher::exitOnUnexpectedMainExit(process.pid(), process.exitCode());
  launchLog()->error("Main process didn't respond in " + app::worker::durationText(FeaturesFuncs::daemonStartupStatusPollTimeout()) +
               ". Last check: " + reasonText(reason) + ". Main process " + std::to_string(process.pid()) +
               " published its process info and is no longer found - killing it. PID file info: " +
               PidFileFuncs::pidFileDiagnosticInfo() + ".");
  if (auto handle = PidFileFuncs::daemonProcessHandle(process.pid())) InstallationFuncs::kill(*handle);
  DaemonExitCodeFuncs::exitProcess(Codes::MAIN_PROCESS_STARTUP_TIMED_OUT);
}

std::string absoluteText(const fs::path& path) { return quill::util::Utf8OfPath(app::daemon::shared::makeAbsolute(path)); }

// Runs the installed executable with --version and reads its output; the error stream goes to the log.
struct VersionRun {
  int status = -1;
  std::string output;
};

VersionRun runVersion(const fs::path& executable) {
  namespace process = app::daemon::os::process;
  const std::string program = quill::util::Utf8OfPath(executable);
  // The error stream goes to a file of ours, so the child never waits on it while its output is read.
  fs::path errorsPath;
  const int errorsFile = app::daemon::os::files::createPrivateTemporary(fs::temp_directory_path(), "velmorad-version-", ".err", errorsPath);
  if (errorsFile < 0) throw quill::util::IOException("Cannot create the error file of " + program + " --version");
  process::ProcessStart description;
  description.command = {program, "--version"};
  description.environment.erase(ENV_DEBUG_PORT);
  description.input = process::Redirect::discard();
  description.error = process::Redirect::file(errorsFile);
  std::shared_ptr<process::ChildProcess> child;
  try {
    child = process::ChildProcess::start(description);
  } catch (...) {  // not a coroutine: whatever the start threw, the error file goes and the failure passes on
    ::close(errorsFile);
    std::error_code ignored;
    fs::remove(errorsPath, ignored);
    throw quill::util::IOException("Cannot run " + program, std::current_exception());
  }
  ::close(errorsFile);
  VersionRun run;
  const int output = child->takeOutput();
  char buffer[4096];
  for (;;) {
    const auto n = ::read(output, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(output);
  std::optional<int32_t> status;
  while (!status) status = child->waitFor(std::chrono::hours(1));
  run.status = *status;
  std::string errors;
  try {
    errors = quill::util::ReadWholeFile(errorsPath);
  } catch (const quill::util::FileReadException& e) {
    launchLog()->debug(std::string("Cannot read the --version error output: ") + e.what());
  }
  std::error_code ignored;
  fs::remove(errorsPath, ignored);
  const auto stderrLog = app::logger::tag(launchLog(), "--version stderr");
  size_t start = 0;
  while (start < errors.size()) {
    const auto end = errors.find('\n', start);
    stderrLog->debug(errors.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return run;
}

}  // namespace

bool Launcher::preferSnapshotVersion() {
  static const bool prefer = app::daemon::shared::EnvFuncs::isSnapshotEnvironment() && env(ENV_PREFER_SNAPSHOT) == "true";
  return prefer;
}

void Launcher::applyDebugEnvironment(std::map<std::string, std::string>& environment) {
  const auto debugPort = env(ENV_DEBUG_PORT);
  const auto mainPort = env(ENV_MAIN_PROCESS_DEBUG_PORT);
  if (!debugPort && !mainPort) return;
  if (mainPort) {
    environment[ENV_DEBUG_PORT] = *mainPort;
    environment.erase(ENV_MAIN_PROCESS_DEBUG_PORT);
  } else {
    environment[ENV_DEBUG_PORT] = "0";
  }
}

void Launcher::applyDebugEnvironment(std::vector<std::pair<std::string, std::string>>& environment) {
  std::map<std::string, std::string> changed(environment.begin(), environment.end());
  applyDebugEnvironment(changed);
  std::vector<std::pair<std::string, std::string>> ordered;
  for (const auto& [name, value] : environment) {
    if (const auto kept = changed.find(name); kept != changed.end()) {
      ordered.emplace_back(name, kept->second);
      changed.erase(kept);
    }
  }
  ordered.insert(ordered.end(), changed.begin(), changed.end());
  environment = std::move(ordered);
}

bool Launcher::mainProcessWillSuspend() {
  long long port = 0;
  const auto text = env(ENV_MAIN_PROCESS_DEBUG_PORT);
  return text && FeaturesFuncs::parseSignedDecimal(*text, port) && port >= 1;
}

Task<StatusCheck> Launcher::checkDaemonRespondingAt(std::string socketPath) {
  co_return co_await app::daemon::shared::UtilFuncs::checkDaemonRespondingAt(launchLog(), quill::util::PathOfUtf8(socketPath),
                                                                            kProbeLimit);
}

Task<std::optional<SocketStatusCheckResult>> Launcher::checkRuntimeSocketResponding() {
  const auto recorded = SocketInfoFuncs::readDaemonSocketInfoSafe();
  if (!recorded || *recorded == DaemonSocket::socketPath()) co_return std::nullopt;
  const StatusCheck check = co_await checkDaemonRespondingAt(*recorded);
  if (const auto* ok = std::get_if<StatusCheck::Ok>(&check.value)) {
    launchLog()->warn("Daemon is responding at '" + *recorded + "' - reusing");
    co_return SocketStatusCheckResult{SocketStatusCheckResult::Ok{*ok, *recorded}};
  }
  const auto reason = std::get<StatusCheck::Failed>(check.value).reason;
  if (app::daemon::shared::failFast(reason)) co_return SocketStatusCheckResult{SocketStatusCheckResult::Error{*recorded, reason}};
  co_return SocketStatusCheckResult{SocketStatusCheckResult::NoResponse{*recorded, reason}};
}

Task<SocketStatusCheckResult> Launcher::checkDaemonSocketsResponding() {
  const std::string socket = DaemonSocket::socketPath();
  const StatusCheck check = co_await checkDaemonRespondingAt(socket);
  if (const auto* ok = std::get_if<StatusCheck::Ok>(&check.value)) co_return SocketStatusCheckResult{SocketStatusCheckResult::Ok{*ok, socket}};
  const auto reason = std::get<StatusCheck::Failed>(check.value).reason;
  if (app::daemon::shared::failFast(reason)) co_return SocketStatusCheckResult{SocketStatusCheckResult::Error{socket, reason}};
  if (auto runtime = co_await checkRuntimeSocketResponding()) co_return *runtime;
  co_return SocketStatusCheckResult{SocketStatusCheckResult::NoResponse{socket, reason}};
}

Task<StatusCheckResult> Launcher::checkDaemonStatus(std::string label) {
  launchLog()->debug("Checking if daemon is responding (" + label + ")");
  exitIfCurrentInstalledAndForeignInstallerActive();
  const auto outcome = co_await checkDaemonSocketsResponding();
  if (const auto* ok = std::get_if<SocketStatusCheckResult::Ok>(&outcome.value)) {
    launchLog()->info("Daemon is now running and responsive (" + label + "), started version " + ok->value.version);
    co_return StatusCheckResult{StatusCheckResult::Ok{toMainProcessInfo(*ok)}};
  }
  if (const auto* error = std::get_if<SocketStatusCheckResult::Error>(&outcome.value)) {
    launchLog()->error("Daemon responded with an error (" + label + "): " + std::string(reasonName(error->reason)));
    if (auto process = StartupProcessInfoFuncs::findDaemonProcessSafe()) RecoveryFuncs::killSafe(*process);
    co_return StatusCheckResult{StatusCheckResult::Error{}};
  }
  const auto reason = std::get<SocketStatusCheckResult::NoResponse>(outcome.value).reason;
  launchLog()->debug("Daemon didn't respond (" + label + "): " + std::string(reasonName(reason)));
  if (auto installed = co_await awaitActiveConcurrentInstallationOrExit()) co_return StatusCheckResult{StatusCheckResult::Ok{*installed}};
  if (auto hung = RecoveryFuncs::findUnresponsiveMainProcessToKill()) {
    RecoveryFuncs::killSafe(*hung);
    co_return StatusCheckResult{StatusCheckResult::Hanging{}};
  }
  co_return StatusCheckResult{StatusCheckResult::NoResponse{reason}};
}

Task<std::unique_ptr<ProcessWrapper>> Launcher::launchMainProcess() {
  using app::daemon::os::platform::MacLaunchServicesFuncs;
  const fs::path executable = DaemonPaths::currentDaemonExecutable();
  const fs::path logs = DaemonPaths::logDirectory();
  fs::create_directories(logs);
  fs::create_directories(DaemonPaths::dataDirectory());
  const fs::path standardOutput = logs / "stdout.log";
  const fs::path standardError = logs / "stderr.log";
  const auto sandboxed = [] { return MacLaunchServicesFuncs::isSandboxedSafe(); };
  if (const auto bundle = MacLaunchServicesFuncs::launchServicesBundle(executable, app::os::currentOs(), true, sandboxed)) {
    const std::function<void(app::daemon::os::platform::Environment&)> debugRule = [](auto& environment) {
      applyDebugEnvironment(environment);
    };
    auto launched = MacLaunchServicesFuncs::launchThroughLaunchServicesSafe(*bundle, standardOutput, standardError,
                                                                            ProcessWrapperFuncs::currentEnvironmentInOrder(), debugRule);
    const bool launchedThere = co_await std::move(launched);
    if (launchedThere) co_return nullptr;
  }
  launchLog()->info("Launching the main process as a child process");
  LaunchDescription description{{quill::util::Utf8OfPath(executable), "run"}, DaemonPaths::dataDirectory(),
                                ProcessWrapperFuncs::currentEnvironment(), standardOutput, standardError};
  applyDebugEnvironment(description.environment);
  auto child = ProcessWrapperFuncs::startWithSafePrivileges(description);
  if (!child) {
    launchLog()->error("Failed to start the daemon process with safe privileges");
    DaemonExitCodeFuncs::exitProcess(app::daemon::shared::DaemonExitCode::DE_ELEVATION_FAILURE);
  }
  logDaemonLaunched(child->pid());
  co_return child;
}

void Launcher::exitOnUnexpectedMainExit(int64_t pid, std::optional<DaemonExitCode> code) {
  launchLog()->error("Launched main process " + std::to_string(pid) + " unexpectedly exited with code " +
               (code ? code->toString() : std::string("unknown")) + ". Startup process info: " +
               startupInfoText(StartupProcessInfoFuncs::readStartupProcessInfoSafe(
                   StartupProcessInfoFuncs::startupProcessInfoFilePath())) +
               ". PID file info: " + PidFileFuncs::pidFileDiagnosticInfo());
  if (code && code->code() != 0) DaemonExitCodeFuncs::exitProcess(*code);
  DaemonExitCodeFuncs::exitProcess(Codes::MAIN_EXITED);
}

Task<DaemonRunningInfo> Launcher::ensureDaemonRunning() {
  launchLog()->debug("Verifying daemon is responding at " + DaemonSocket::socketPath() + "...");
  const StatusCheckResult initial = co_await checkDaemonStatus("initial");
  if (const auto* ok = std::get_if<StatusCheckResult::Ok>(&initial.value)) co_return ok->runningInfo;

  std::optional<DaemonStartupProcessInfo> awaited;
  std::unique_ptr<ProcessWrapper> watched;
  bool throughLaunchServices = false;
  bool undiscovered = false;
  if (auto starting = StartupProcessInfoFuncs::findDaemonProcessSafe()) {
    launchLog()->info("Main process is already starting up, awaiting it instead of launching another one: " + starting->info.text());
    awaited = starting->info;
  } else {
    std::exception_ptr failure;
    try {
      watched = co_await launchMainProcess();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await rt::EnsureActive();
      launchLog()->error("Failed to launch the main process", failure);
      DaemonExitCodeFuncs::exitProcess(Codes::LAUNCH_MAIN_FAILURE);
    }
    throughLaunchServices = undiscovered = !watched;
  }

  if (watched && mainProcessWillSuspend()) {
    co_return DaemonRunningInfo{watched->pid(), app::daemon::shared::ProcessTokenFuncs::processTokenSafe(watched->pid()),
                                DaemonVersion::CURRENT_STRING(), DaemonSocket::socketPath()};
  }

  const auto timeout = FeaturesFuncs::daemonStartupStatusPollTimeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int attempt = 0;
  std::optional<StatusCheckFailureReason> lastReason;
  while (std::chrono::steady_clock::now() < deadline) {
    if (undiscovered) {
      if (auto found = StartupProcessInfoFuncs::findDaemonProcessSafe()) {
        logDaemonLaunched(found->handle.pid());
        watched = std::make_unique<DiscoveredProcess>(found->handle);
        undiscovered = false;
      }
    }
    ++attempt;
    const StatusCheckResult result = co_await checkDaemonStatus(std::to_string(attempt));
    if (const auto* ok = std::get_if<StatusCheckResult::Ok>(&result.value)) {
      if (undiscovered) logDaemonLaunched(ok->runningInfo.pid);
      co_return ok->runningInfo;
    }
    if (std::holds_alternative<StatusCheckResult::Error>(result.value)) DaemonExitCodeFuncs::exitProcess(Codes::CONNECTION_ERROR);
    if (std::holds_alternative<StatusCheckResult::Hanging>(result.value)) DaemonExitCodeFuncs::exitProcess(Codes::MAIN_PROCESS_STARTUP_TIMED_OUT);
    lastReason = std::get<StatusCheckResult::NoResponse>(result.value).reason;
    if (watched && watched->hasExited()) {
      const auto code = watched->exitCode();
      if (code && *code == DaemonExitCode::Main::SECONDARY_INSTANCE) {
        launchLog()->debug("Launched main process " + std::to_string(watched->pid()) + " exited as secondary");
        watched.reset();
      } else {
        exitOnUnexpectedMainExit(watched->pid(), code);
      }
    }
    co_await rt::Delay(kPollPause);
  }

  const std::string head = "Main process didn't respond in " + app::worker::durationText(timeout) +
                           ". Last check: " + reasonText(lastReason);
  const std::string pidInfo = PidFileFuncs::pidFileDiagnosticInfo();
  if (auto found = StartupProcessInfoFuncs::findDaemonProcessSafe()) {
    launchLog()->error(head + ". Process info: " + found->info.text() + ". PID file info: " + pidInfo + ".");
    DaemonExitCodeFuncs::exitProcess(Codes::CONNECTION_TIMEOUT);
  }
  if (!watched && undiscovered) {
    launchLog()->error(head + ". Main process launched through LaunchServices produced no process info, its pid is unknown, so it cannot be killed. PID file info: " +
                 pidInfo + ".");
    DaemonExitCodeFuncs::exitProcess(Codes::MAIN_PROCESS_HEARTBEAT_UNAVAILABLE);
  }
  if (!watched) {
    launchLog()->error(head + ". Foreign main process produced no process info. Awaited foreign main process: " +
                 startupInfoText(awaited) + ". PID file info: " + pidInfo + ".");
    DaemonExitCodeFuncs::exitProcess(Codes::FOREIGN_MAIN_PROCESS_HEARTBEAT_UNAVAILABLE);
  }
  if (throughLaunchServices) exitOnLostDiscoveredMainProcess(*watched, lastReason);
  launchLog()->error(head + ". Produced no process info - killing launched process. PID file info: " + pidInfo + ".");
  if (auto handle = PidFileFuncs::daemonProcessHandle(watched->pid())) InstallationFuncs::kill(*handle);
  DaemonExitCodeFuncs::exitProcess(Codes::MAIN_PROCESS_HEARTBEAT_UNAVAILABLE);
}

Version Launcher::installedVersionUnsafe() {
  const fs::path executable = DaemonPaths::currentDaemonExecutable();
  const VersionRun run = runVersion(executable);
  const std::string command = "'" + quill::util::Utf8OfPath(executable) + " --version'";
  if (run.status != 0) throw quill::util::IllegalStateException(command + " failed with exit code " + std::to_string(run.status));
  auto version = Version::parseOrNull(run.output);
  if (!version) throw quill::util::IllegalStateException(command + " Cannot parse version " + run.output);
  return *version;
}

std::optional<Version> Launcher::installedVersion() {
  launchLog()->debug("Checking currently installed version...");
  try {
    auto version = installedVersionUnsafe();
    launchLog()->info("Currently installed version " + version.asString());
    return version;
  } catch (...) {
    launchLog()->info("Cannot determine the currently installed version: " + quill::util::MessageOf(std::current_exception()));
    return std::nullopt;
  }
}

InstallationDecision Launcher::shouldInstall() {
  return InstallationDecisionFuncs::shouldInstall(DaemonVersion::CURRENT(), preferSnapshotVersion(), [] { return installedVersion(); });
}

void Launcher::handleVersionCheck(const Version& required) {
  if (!InstallationFuncs::isCurrentlyInstalled()) {
    throw quill::util::IllegalStateException("Version check should be performed only in the currently installed daemon");
  }
  const auto current = DaemonVersion::CURRENT();
  const auto decision = InstallationDecisionFuncs::shouldInstall(required, preferSnapshotVersion(), [&] { return std::optional(current); });
  if (decision.install()) {
    launchLog()->info("Installation required: " + decision.reason);
    DaemonExitCodeFuncs::exitProcess(Codes::TOO_OLD);
  }
  launchLog()->info("Keeping the installed daemon: " + decision.reason);
}

Task<void> Launcher::settleInstallation(const LaunchArgs& args) {
  if (!InstallationFuncs::isCurrentlyInstalled()) {
    launchLog()->info("This bundle is not installed");
    if (args.requiredVersion) {
      launchLog()->error("Unsupported argument `--require-version`: running not yet installed bundle");
      DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
    }
    std::exception_ptr failure;
    try {
      co_await InstallationFuncs::handleInstallation([] { return shouldInstall(); });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await rt::EnsureActive();
      launchLog()->error("Cannot install this bundle", failure);
      DaemonExitCodeFuncs::exitProcess(Codes::INSTALLATION_FAILURE);
    }
    co_return;
  }
  launchLog()->info("This bundle is currently installed");
  if (!args.requiredVersion) {
    launchLog()->error("Missing argument `--require-version`");
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  launchLog()->info("Required version: " + args.requiredVersion->asString());
  exitIfCurrentInstalledAndForeignInstallerActive();
  handleVersionCheck(*args.requiredVersion);
}

Task<void> Launcher::innerMain(std::vector<std::string> args) {
  launchLog()->info("Velmora Daemon Launcher v" + DaemonVersion::CURRENT_STRING() + "\n" + DaemonPaths::debugInfo());
  const auto parsed = LaunchArgs::parse(args);
  if (!parsed) DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  co_await settleInstallation(*parsed);
  const DaemonRunningInfo running = co_await ensureDaemonRunning();
  const app::daemon::shared::launcher::DaemonLauncherOutput output{
      running.pid,
      running.processToken,
      running.version,
      running.socketPath,
      absoluteText(DaemonPaths::bundlesDirectory()),
      absoluteText(DaemonPaths::dataDirectory()),
      absoluteText(DaemonPaths::logDirectory()),
      absoluteText(DaemonPaths::cacheDirectory())};
  std::cout << output.toJson() << std::endl;
  DaemonExitCodeFuncs::exitProcess(app::daemon::shared::DaemonExitCode::SUCCESS);
}

void Launcher::launcherMain(const std::vector<std::string>& args) {
  try {
    app::daemon::logging::LoggerSetupFuncs::withLogger(true, "launcher", [&] {
      rt::RunBlocking([&]() -> Task<void> { co_await innerMain(args); });
    });
  } catch (...) {
    std::cerr << app::logger::failureReport(std::current_exception()) << std::endl;
  }
  DaemonExitCodeFuncs::exitProcess(Codes::LAUNCHER_FAILURE);
}

}  // namespace app::daemon::launcher
