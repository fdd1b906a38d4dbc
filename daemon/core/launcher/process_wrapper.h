#pragma once
// The launcher's view of a daemon process: one it started (ChildProcess) or one it found through
// process_info.json (DiscoveredProcess), and the start of the daemon child with safe privileges.

#include "applib/os/os.h"
#include "daemon/core/runtime/process_handle.h"
#include "daemon/core/shared/exit_code.h"
#include "daemon/os/platform/windows_deelevation.h"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::launcher {

using app::daemon::shared::DaemonExitCode;

class ProcessWrapper {
 public:
  virtual ~ProcessWrapper() = default;
  virtual int64_t pid() const = 0;
  virtual bool hasExited() = 0;
  // Only after the exit (otherwise IllegalArgumentException "Failed requirement."); none when the code
  // cannot be known.
  virtual std::optional<DaemonExitCode> exitCode() = 0;
};

#if !defined(_WIN32)
// A child of this process; its status is collected once it has ended.
class ChildProcess final : public ProcessWrapper {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  int64_t pid() const override { return pid_; }
  bool hasExited() override;
  std::optional<DaemonExitCode> exitCode() override;

 private:
  pid_t pid_;
  std::optional<int> status_;
};
#endif

// A child whose exit status arrives as a one-shot result: a child on Windows, started the ordinary way
// or de-elevated, whose exit wait runs on a thread of its own. A failed wait is raised by exitCode.
class ExitFutureProcess final : public ProcessWrapper {
 public:
  ExitFutureProcess(int64_t pid, std::shared_future<int32_t> exit) : pid_(pid), exit_(std::move(exit)) {}
  int64_t pid() const override { return pid_; }
  bool hasExited() override { return exit_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::optional<DaemonExitCode> exitCode() override;
  void waitForExit() const { exit_.wait(); }

 private:
  int64_t pid_;
  std::shared_future<int32_t> exit_;
};

// A daemon found through its process information; its code is read from its own log's exit-code lines.
class DiscoveredProcess final : public ProcessWrapper {
 public:
  explicit DiscoveredProcess(app::daemon::runtime::ProcessHandle handle) : handle_(handle) {}
  int64_t pid() const override { return handle_.pid(); }
  bool hasExited() override { return !handle_.isAlive(); }
  std::optional<DaemonExitCode> exitCode() override;

 private:
  app::daemon::runtime::ProcessHandle handle_;
};

struct LaunchDescription {
  std::vector<std::string> command;
  std::optional<std::filesystem::path> workingDirectory;
  std::map<std::string, std::string> environment;
  // Standard input stays a pipe of this process; output and errors are appended to these files.
  std::filesystem::path standardOutput;
  std::filesystem::path standardError;
};

// The name=value entries and the null-ended list that posix_spawn takes, alive as long as this object.
class SpawnEnvironment {
 public:
  explicit SpawnEnvironment(const std::map<std::string, std::string>& environment);
  char** pointers() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

using StartFunction = std::function<std::unique_ptr<ProcessWrapper>(const LaunchDescription&)>;

// What the start of the daemon child needs of the system it runs on.
struct SafeStartPlatform {
  app::os::Os os;
  std::function<bool()> isSafeToRunWithCurrentPrivileges;
  StartFunction startChild;
  StartFunction startDeElevated;  // asked only on Windows
  static SafeStartPlatform current();
};

struct ProcessWrapperFuncs {
  // The ordinary start when the privileges are safe; on Windows with unsafe privileges the de-elevated
  // start, never the ordinary one; elsewhere none. None comes with its error logged; a failure of the
  // ordinary start, and a description the de-elevated start refuses, are raised.
  static std::unique_ptr<ProcessWrapper> startWithSafePrivileges(const LaunchDescription& description);
  static std::unique_ptr<ProcessWrapper> startWithSafePrivileges(const LaunchDescription& description, const SafeStartPlatform& platform);
  // The de-elevated start over the given Windows calls, which must outlive the child's exit wait.
  static std::unique_ptr<ProcessWrapper> startDeElevated(const LaunchDescription& description,
                                                         std::shared_ptr<app::daemon::os::platform::DeElevationAdvapi32> advapi32,
                                                         std::shared_ptr<app::daemon::os::platform::DeElevatedLaunchApi> launch,
                                                         const std::filesystem::path& currentDirectory);
  // The ordinary start: posix_spawn, or CreateProcessW on Windows.
  static std::unique_ptr<ProcessWrapper> startChild(const LaunchDescription& description);
  // The ordinary start on Windows over the given calls, which must outlive the child's exit wait. The
  // write end of the child's standard input is closed once the child has ended; a failed exit wait is
  // logged as "Daemon process failed to start" and raised by exitCode.
  static std::unique_ptr<ProcessWrapper> startWindowsChild(const LaunchDescription& description,
                                                           std::shared_ptr<app::daemon::os::platform::DeElevationAdvapi32> advapi32,
                                                           std::shared_ptr<app::daemon::os::platform::DeElevatedLaunchApi> launch,
                                                           const std::filesystem::path& currentDirectory);
  // This process's environment as a map.
  static std::map<std::string, std::string> currentEnvironment();
  // The same in the order the system keeps it.
  static std::vector<std::pair<std::string, std::string>> currentEnvironmentInOrder();
};

}  // namespace app::daemon::launcher
