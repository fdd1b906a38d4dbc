#pragma once
// The launcher's view of a daemon process: one it started (ChildProcess) or one it found through
// process_info.json (DiscoveredProcess), and the start of the daemon child with safe privileges.

#include "daemon/core/runtime/process_handle.h"
#include "daemon/core/shared/exit_code.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

struct ProcessWrapperFuncs {
  // The ordinary start when the privileges are safe; none (with the error logged) when they are not.
  // A failure of the start itself is raised.
  static std::unique_ptr<ProcessWrapper> startWithSafePrivileges(const LaunchDescription& description);
  static std::unique_ptr<ChildProcess> startChild(const LaunchDescription& description);
  // This process's environment as a map.
  static std::map<std::string, std::string> currentEnvironment();
};

}  // namespace app::daemon::launcher
