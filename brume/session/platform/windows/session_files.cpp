// Windows: the session lock (a byte-range lock on byte 0) and the supervisor's process start with
// the quoting of windows_text. Compiled against the Windows headers only.

#include "brume/session/platform/windows/session_files.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {

HANDLE open_session_lock_file(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

LockOutcome try_lock_file(HANDLE file, DWORD& error) {
  OVERLAPPED overlapped{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) return LockOutcome::Taken;
  error = GetLastError();
  return error == ERROR_LOCK_VIOLATION ? LockOutcome::HeldElsewhere : LockOutcome::Failed;
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
  DWORD error = 0;
};

// The supervisor: detached, in a group of its own, without standard handles, out of the job
// unless asked to stay.
Started spawn_detached_supervisor(const std::vector<windows_text::Wide>& arguments, bool no_breakaway) {
  Started started;
  auto application = windows_text::to_wide_nul(arguments.at(0));
  auto line = windows_text::make_command_line(arguments);
  if (!application.ok || !line.ok) {
    started.error = ERROR_INVALID_PARAMETER;
    return started;
  }
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!no_breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  std::wstring app(application.value.begin(), application.value.end());
  std::wstring command(line.value.begin(), line.value.end());
  if (!CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info)) {
    started.error = GetLastError();
    return started;
  }
  CloseHandle(info.hThread);
  if (info.dwProcessId > 0x7FFFFFFF) {
    CloseHandle(info.hProcess);
    started.error = ERROR_ARITHMETIC_OVERFLOW;
    return started;
  }
  started.process = info.hProcess;
  started.pid = info.dwProcessId;
  return started;
}

// A job that ends every process in it when its last handle closes.
HANDLE create_agent_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

bool process_is_alive(int32_t pid) {
  if (pid < 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

}  // namespace brume::session::windows
