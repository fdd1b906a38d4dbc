#pragma once
// The processes of the machine as /proc tells them (on Windows, a process snapshot), and signals to any
// of them by pid. Blocking:
// callers run these on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrix/logging/text_forms.h"

namespace ombrix::service::processes {

struct ProcessSnapshot {
  std::int64_t pid = 0;
  std::optional<std::int64_t> parent_pid;
  std::optional<std::string> executable;
  std::optional<std::uint64_t> start_epoch_ms;
  std::optional<std::string> user;
  bool operator==(const ProcessSnapshot&) const = default;
};
std::string TextOf(const ProcessSnapshot& snapshot);

using logging::LossyUtf8;

// The pid as a process id that kill() may be given: 1 to 2^31-1; nothing otherwise (0 and -1 would
// signal a process group or every process of the user).
std::optional<int> SignallablePid(std::int64_t pid);

std::vector<ProcessSnapshot> ReadAllProcesses();
std::optional<ProcessSnapshot> ReadProcess(std::int64_t pid);
// The command line after the program name; nothing when there is no such process.
std::optional<std::vector<std::string>> ReadProcessArguments(std::int64_t pid);
// Sends `signal` to the one process `pid` when it exists; true when the system accepted it.
bool SignalProcessById(std::int64_t pid, int signal);
// Ends the one process `pid` when it exists (SIGKILL; on Windows TerminateProcess with the code 137);
// true when the system accepted it.
bool KillProcessById(std::int64_t pid);
// Asks the one process `pid` to terminate (SIGTERM); none where the platform has no such request
// (Windows), at once.
std::optional<bool> TerminateProcessById(std::int64_t pid);

}  // namespace ombrix::service::processes
