// The processes of the machine on Windows: a process snapshot, each process opened for its image
// path, start time, user and command line where the agent may open it.

#include "ombrix/service/processes/inspection.h"

#include <limits>

#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::service::processes {

namespace {

namespace win = ombrix::windows;

std::optional<std::uint32_t> ProcessIdOf(std::int64_t pid) {
  if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

ProcessSnapshot SnapshotOf(const win::platform::SystemProcess& process) {
  ProcessSnapshot snapshot;
  snapshot.pid = process.pid;
  if (process.parent_pid) snapshot.parent_pid = *process.parent_pid;
  const auto& executable = process.image_path.empty() ? process.name : process.image_path;
  if (!executable.empty()) snapshot.executable = win::LossyUtf8Of(executable);
  if (process.start_unix_seconds != 0) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    snapshot.start_epoch_ms = process.start_unix_seconds > kMax / 1000 ? kMax : process.start_unix_seconds * 1000;
  }
  if (process.user) snapshot.user = win::LossyUtf8Of(*process.user);
  return snapshot;
}

}  // namespace

std::vector<ProcessSnapshot> ReadAllProcesses() {
  std::vector<ProcessSnapshot> snapshots;
  for (const auto& process : win::platform::ListSystemProcesses()) snapshots.push_back(SnapshotOf(process));
  return snapshots;
}

std::optional<ProcessSnapshot> ReadProcess(std::int64_t pid) {
  auto id = ProcessIdOf(pid);
  if (!id) return std::nullopt;
  auto process = win::platform::ReadSystemProcess(*id);
  if (!process) return std::nullopt;
  return SnapshotOf(*process);
}

std::optional<std::vector<std::string>> ReadProcessArguments(std::int64_t pid) {
  auto id = ProcessIdOf(pid);
  if (!id) return std::nullopt;
  auto words = win::platform::ReadSystemProcessArguments(*id);
  if (!words) return std::nullopt;
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < words->size(); ++i) arguments.push_back(win::LossyUtf8Of((*words)[i]));
  return arguments;
}

bool KillProcessById(std::int64_t pid) {
  auto id = ProcessIdOf(pid);
  return id && win::platform::KillSystemProcess(*id);
}

std::optional<bool> TerminateProcessById(std::int64_t) { return std::nullopt; }

}  // namespace ombrix::service::processes
