#include "daemon/core/launcher/process_wrapper.h"

#include "daemon/core/launcher/windows_start.h"

#include "applib/logger/logger.h"
#include "daemon/core/elevation/privilege_check.h"
#include "daemon/logging/exit_code_log.h"
#include "daemon/logging/log_setup.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>

namespace app::daemon::launcher {

namespace fs = std::filesystem;
namespace platform = app::daemon::os::platform;

namespace {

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
  detail::requireExited(hasExited());
  return DaemonExitCode(*status_);
}
#endif

std::optional<DaemonExitCode> DiscoveredProcess::exitCode() {
  detail::requireExited(hasExited());
  return app::daemon::logging::ExitCodeFuncs::readExitCodeSafe(
      app::daemon::logging::LoggerSetupFuncs::daemonLogFile(static_cast<pid_t>(handle_.pid())));
}

SpawnEnvironment::SpawnEnvironment(const std::map<std::string, std::string>& environment) {
  for (const auto& [name, value] : environment) entries_.push_back(name + "=" + value);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

// Windows' hidden entries of the current directory of each drive ("=C:=C:\\...") have no name: they
// are left out, as the C library leaves them out of its own table.
std::vector<std::pair<std::string, std::string>> ProcessWrapperFuncs::currentEnvironmentInOrder() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const std::string& entry : quill::util::EnvironmentEntries()) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return environment;
}

std::map<std::string, std::string> ProcessWrapperFuncs::currentEnvironment() {
  const auto ordered = currentEnvironmentInOrder();
  return std::map<std::string, std::string>(ordered.begin(), ordered.end());
}

#if !defined(_WIN32)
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
    if (!child) detail::startLog()->error("Failed to start de-elevated daemon process");
    return child;
  }
  if (!platform.isSafeToRunWithCurrentPrivileges()) {
    detail::startLog()->error("Refusing to run with unsafe elevated privileges");
    return nullptr;
  }
  return platform.startChild(description);
}

}  // namespace app::daemon::launcher
