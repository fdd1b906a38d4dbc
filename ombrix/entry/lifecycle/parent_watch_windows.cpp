// The parent watch's probe in the Windows build: the process API in place of a signal.
#include "ombrix/entry/lifecycle/parent_watch.h"

#include <windows.h>

namespace ombrix::lifecycle {
namespace {

HANDLE OpenForQuery(uint32_t pid) { return ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid); }

}  // namespace

std::optional<uint64_t> ProcessCreationTime(uint32_t pid) {
  HANDLE process = OpenForQuery(pid);
  if (!process) return std::nullopt;
  FILETIME creation{}, exit{}, kernel{}, user{};
  const bool read = ::GetProcessTimes(process, &creation, &exit, &kernel, &user);
  ::CloseHandle(process);
  if (!read) return std::nullopt;
  return (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

bool ProcessAlive(uint32_t pid, std::optional<uint64_t> creation_time) {
  HANDLE process = OpenForQuery(pid);
  if (!process) return false;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  if (!running || !creation_time) return running;
  const auto now = ProcessCreationTime(pid);
  return !now || *now == *creation_time;
}

}  // namespace ombrix::lifecycle
