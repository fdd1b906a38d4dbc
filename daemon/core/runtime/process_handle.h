#pragma once
// Live processes by id, as the runtime files and the pid file need them. Only ids above zero name a
// process: 0 and negative ids would mean process groups or every process to a signal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::runtime {

class ProcessHandle {
 public:
  // The handle of a live process; none for an id of zero or below or a process that is gone.
  static std::optional<ProcessHandle> of(int64_t pid);
  int64_t pid() const { return pid_; }
  bool isAlive() const;
  // The fields of /proc/<pid>/stat after the command name (the state first); none when unreadable.
  std::optional<std::vector<std::string>> statFields() const;
  // The arguments joined by blanks; none when the system does not let us read them.
  std::optional<std::string> commandLine() const;
  // The resolved executable; none when unreadable (another user's process, a kernel thread).
  std::optional<std::string> executablePath() const;
  bool operator==(const ProcessHandle&) const = default;

 private:
  explicit ProcessHandle(int64_t pid) : pid_(pid) {}
  int64_t pid_;
};

}  // namespace app::daemon::runtime
