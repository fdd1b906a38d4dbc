#pragma once
// Live processes by id, as the runtime files, the pid file and the installation need them. Only ids
// above zero name a process: 0 and negative ids would mean process groups or every process to a
// signal. On Windows a handle remembers the process's creation time, so that a termination never hits
// another process that was given the same id later.

#include <chrono>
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
  // The polite request (SIGTERM) or the forced one (SIGKILL); on Windows both end the process at once
  // with exit code 1, and only while the id still names the process this handle was made for. False
  // when the request was refused or not made.
  bool requestTermination(bool force) const;
  // How long the process has been running; none when the system does not tell.
  std::optional<std::chrono::nanoseconds> age() const;
  // True once the process has ended, waiting at most `timeout`.
  bool awaitExit(std::chrono::milliseconds timeout) const;
  bool operator==(const ProcessHandle&) const = default;

  // The ids of every process the system shows this user, in its order (/proc; on Windows a process
  // snapshot). Raises IOException when the list cannot be read.
  static std::vector<int64_t> allPids();

 private:
  explicit ProcessHandle(int64_t pid) : pid_(pid) {}
  int64_t pid_;
#if defined(_WIN32)
  friend struct ProcessHandleRecord;  // tests: a handle as recorded for an earlier process of its id
  std::optional<uint64_t> created_;  // the creation FILETIME, when it could be read
#endif
};

}  // namespace app::daemon::runtime
