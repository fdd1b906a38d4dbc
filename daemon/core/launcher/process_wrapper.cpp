#include "daemon/core/launcher/process_wrapper.h"

#include "applib/logger/logger.h"
#include "daemon/core/elevation/privilege_check.h"
#include "daemon/logging/exit_code_log.h"
#include "daemon/logging/log_setup.h"
#include "daemon/os/platform/windows_child_start.h"
#include "kernel/base/errors.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstring>
#include <thread>

namespace app::daemon::launcher {

namespace fs = std::filesystem;
namespace platform = app::daemon::os::platform;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("elevation");
  return logger;
}

void requireExited(bool exited) {
  if (!exited) throw quill::util::IllegalArgumentException("Failed requirement.");
}

// The exit wait of a Windows child: a thread of its own, blocked in WaitForSingleObject for the child's
// whole life. Once the child has ended, the write end of its standard input (when there is one) is
// closed; a failed wait goes to `failed` and then to the result.
std::shared_future<int32_t> awaitWindowsExit(std::shared_ptr<platform::DeElevationAdvapi32> advapi32,
                                             std::shared_ptr<platform::DeElevatedLaunchApi> launch, platform::Handle process,
                                             platform::Handle inputWriter, std::function<void(std::exception_ptr)> failed) {
  std::promise<int32_t> exit;
  std::shared_future<int32_t> exitFuture = exit.get_future().share();
  std::thread([advapi32, launch, process, inputWriter, failed = std::move(failed), exit = std::move(exit)]() mutable {
    std::exception_ptr failure;
    int32_t code = 0;
    try {
      code = platform::WindowsDeElevation::awaitExit(*advapi32, *launch, process);
    } catch (...) {
      failure = std::current_exception();
    }
    if (inputWriter != 0) advapi32->closeHandle(inputWriter);
    if (!failure) {
      exit.set_value(code);
      return;
    }
    if (failed) failed(failure);
    exit.set_exception(failure);
  }).detach();
  return exitFuture;
}

#if !defined(_WIN32)
// Frees the spawn attributes however the start ends.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
#endif

}  // namespace

#if !defined(_WIN32)
bool ChildProcess::hasExited() {
  if (status_) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<DaemonExitCode> ChildProcess::exitCode() {
  requireExited(hasExited());
  return DaemonExitCode(*status_);
}
#endif

std::optional<DaemonExitCode> DiscoveredProcess::exitCode() {
  requireExited(hasExited());
  return app::daemon::logging::ExitCodeFuncs::readExitCodeSafe(
      app::daemon::logging::LoggerSetupFuncs::daemonLogFile(static_cast<pid_t>(handle_.pid())));
}

SpawnEnvironment::SpawnEnvironment(const std::map<std::string, std::string>& environment) {
  for (const auto& [name, value] : environment) entries_.push_back(name + "=" + value);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

std::vector<std::pair<std::string, std::string>> ProcessWrapperFuncs::currentEnvironmentInOrder() {
  std::vector<std::pair<std::string, std::string>> environment;
#if defined(_WIN32)
  char** const variables = _environ;
#else
  char** const variables = environ;
#endif
  for (char** entry = variables; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (!equals) continue;
    environment.emplace_back(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
  }
  return environment;
}

std::map<std::string, std::string> ProcessWrapperFuncs::currentEnvironment() {
  const auto ordered = currentEnvironmentInOrder();
  return std::map<std::string, std::string>(ordered.begin(), ordered.end());
}

#if defined(_WIN32)
std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startChild(const LaunchDescription& description) {
  const auto native = platform::nativeWindows();
  return startWindowsChild(description, native.advapi32, native.launch, fs::current_path());
}
#else
std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startChild(const LaunchDescription& description) {
  if (description.command.empty()) throw quill::util::IllegalArgumentException("No command to start");
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw quill::util::IOException("Cannot create the standard input pipe");
  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, input[0], 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 1, description.standardOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, description.standardError.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (description.workingDirectory) posix_spawn_file_actions_addchdir_np(&spawn.actions, description.workingDirectory->c_str());
  std::vector<std::string> arguments = description.command;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  SpawnEnvironment environment(description.environment);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, arguments.front().c_str(), &spawn.actions, nullptr, argv.data(), environment.pointers());
  ::close(input[0]);  // the write end stays open for the life of this process
  if (error != 0) {
    ::close(input[1]);
    throw quill::util::IOException("Cannot start " + arguments.front() + ": " + std::strerror(error));
  }
  return std::make_unique<ChildProcess>(pid);
}
#endif

std::optional<DaemonExitCode> ExitFutureProcess::exitCode() {
  requireExited(hasExited());
  return DaemonExitCode(exit_.get());
}

SafeStartPlatform SafeStartPlatform::current() {
  return SafeStartPlatform{
      app::os::currentOs(), [] { return app::daemon::elevation::ElevatedPrivilegeCheck::isSafeToRunWithCurrentPrivileges(); },
      [](const LaunchDescription& description) -> std::unique_ptr<ProcessWrapper> { return ProcessWrapperFuncs::startChild(description); },
      [](const LaunchDescription& description) {
        const auto native = platform::nativeWindows();
        return ProcessWrapperFuncs::startDeElevated(description, native.advapi32, native.launch, fs::current_path());
      }};
}

std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startWithSafePrivileges(const LaunchDescription& description) {
  return startWithSafePrivileges(description, SafeStartPlatform::current());
}

std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startWithSafePrivileges(const LaunchDescription& description,
                                                                             const SafeStartPlatform& platform) {
  if (platform.os == app::os::Os::Windows && !platform.isSafeToRunWithCurrentPrivileges()) {
    auto child = platform.startDeElevated(description);
    if (!child) log()->error("Failed to start de-elevated daemon process");
    return child;
  }
  if (!platform.isSafeToRunWithCurrentPrivileges()) {
    log()->error("Refusing to run with unsafe elevated privileges");
    return nullptr;
  }
  return platform.startChild(description);
}

std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startDeElevated(const LaunchDescription& description,
                                                                     std::shared_ptr<platform::DeElevationAdvapi32> advapi32,
                                                                     std::shared_ptr<platform::DeElevatedLaunchApi> launch,
                                                                     const fs::path& currentDirectory) {
  const platform::DeElevatedLaunch windows{description.command, description.workingDirectory, description.environment,
                                           description.standardOutput, description.standardError};
  const auto child = platform::WindowsDeElevation::startDeElevated(*advapi32, *launch, windows, currentDirectory);
  if (!child) return nullptr;
  return std::make_unique<ExitFutureProcess>(child->pid, awaitWindowsExit(advapi32, launch, child->process, 0, nullptr));
}

std::unique_ptr<ProcessWrapper> ProcessWrapperFuncs::startWindowsChild(const LaunchDescription& description,
                                                                       std::shared_ptr<platform::DeElevationAdvapi32> advapi32,
                                                                       std::shared_ptr<platform::DeElevatedLaunchApi> launch,
                                                                       const fs::path& currentDirectory) {
  const platform::DeElevatedLaunch windows{description.command, description.workingDirectory, description.environment,
                                           description.standardOutput, description.standardError};
  const auto child = platform::WindowsChildStart::start(*advapi32, *launch, windows, currentDirectory);
  const auto failed = [](std::exception_ptr failure) { log()->error("Daemon process failed to start", failure); };
  return std::make_unique<ExitFutureProcess>(child.pid, awaitWindowsExit(advapi32, launch, child.process, child.inputWriter, failed));
}

}  // namespace app::daemon::launcher
