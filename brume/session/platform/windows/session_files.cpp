// Windows: the session lock (a byte-range lock on byte 0) and the supervisor's process start with
// the quoting of windows_text. Compiled against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include "brume/session/platform/windows/session_files.h"

#include <cstdint>
#include <string>
#include <vector>

#include "brume/session/command_flow.h"
#include "brume/session/platform/windows/agent_host.h"
#include "brume/session/platform/windows/session_probes.h"
#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"
#include "brume/session/session_id.h"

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

namespace {

std::wstring wide_path(const std::string& path) {
  auto wide = windows_text::widen(path);
  return std::wstring(wide.begin(), wide.end());
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
  DWORD error = 0;
  std::string refusal;  // set when the arguments cannot make a command line
};

// The supervisor: detached, in a group of its own, without standard handles, out of the job
// unless asked to stay.
Started spawn_detached_supervisor(const std::vector<windows_text::Wide>& arguments, bool no_breakaway) {
  Started started;
  auto application = windows_text::to_wide_nul(arguments.at(0));
  auto line = windows_text::make_command_line(arguments);
  if (!application.ok || !line.ok) {
    started.refusal = !application.ok ? application.error : line.error;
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

}  // namespace

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  return *this;
}

void OwnedHandle::close() {
  if (valid()) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

CommandError lock_error(const std::string& dir, const std::string& id, const IoError& error) {
  return {"cannot lock " + windows_dir::session_lock_path(dir, id) + ": " + error.text, "lock", 0};
}

CommandResult<OwnedHandle> open_session_lock(const std::string& dir, const std::string& id) {
  OwnedHandle file(open_session_lock_file(wide_path(windows_dir::session_lock_path(dir, id))));
  if (!file.valid()) return lock_error(dir, id, last_error(GetLastError()));
  return file;
}

CommandResult<bool> try_session_lock(const std::string& dir, const std::string& id, const OwnedHandle& lock) {
  DWORD error = 0;
  switch (try_lock_file(lock.get(), error)) {
    case LockOutcome::Taken: return true;
    case LockOutcome::HeldElsewhere: return false;
    case LockOutcome::Failed: break;
  }
  return lock_error(dir, id, last_error(error));
}

std::string read_lock_reason(const std::string& dir, const std::string& id) {
  // The file itself, never what a link there points to.
  OwnedHandle file(CreateFileW(wide_path(windows_dir::session_lock_path(dir, id)).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return "";
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return "";
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > 65536) break;
  }
  return recorded_reason(text, windows_dir::is_valid_utf8(text));
}

void record_lock_reason(const OwnedHandle& lock, const std::string& text) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(lock.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(lock.get())) return;
  // Byte 0 is locked through this very handle, so the write may cover it.
  DWORD written = 0;
  (void)WriteFile(lock.get(), text.data(), DWORD(text.size()), &written, nullptr);
}

CommandResult<std::string> executable_path() {
  std::vector<wchar_t> module(32768);
  const DWORD length = GetModuleFileNameW(nullptr, module.data(), DWORD(module.size()));
  if (length == 0 || length >= module.size()) {
    const DWORD error = length == 0 ? GetLastError() : DWORD(ERROR_INSUFFICIENT_BUFFER);
    return CommandError{"cannot find the path of the executable: " + last_error(error).text, "process", 0};
  }
  return windows_text::wtf8(windows_text::Wide(module.begin(), module.begin() + length));
}

CommandStatus truncate_lock(const std::string& dir, const std::string& id, const OwnedHandle& lock) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(lock.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(lock.get()))
    return lock_error(dir, id, last_error(GetLastError()));
  return Done{};
}

CommandResult<OwnedHandle> start_supervisor(const std::string& dir, const RunArgs& args, WindowSize size,
                                            const OwnedHandle& lock) {
  std::vector<windows_text::Wide> command;
  for (const auto& item : args.command) command.push_back(windows_text::widen(item));
  if (auto refused = check_agent_command(command)) return *refused;
  if (auto removed = remove_stale_socket(dir, args.id); !removed) return removed.error();
  if (auto truncated = truncate_lock(dir, args.id, lock); !truncated) return truncated.error();
  auto executable = executable_path();
  if (!executable) return executable.error();
  std::vector<windows_text::Wide> arguments;
  for (const auto& item : supervisor_arguments(executable.value(), dir, args, size))
    arguments.push_back(windows_text::widen(item));
  return spawn_supervisor(arguments, args.no_breakaway);
}

CommandResult<OwnedHandle> spawn_supervisor(const std::vector<windows_text::Wide>& arguments, bool no_breakaway) {
  Started started = spawn_detached_supervisor(arguments, no_breakaway);
  if (!started.refusal.empty()) return CommandError{"cannot start the supervisor: " + started.refusal, "process", 0};
  if (started.error == ERROR_ACCESS_DENIED) {
    return CommandError{"cannot start the supervisor: the job of this process does not let the supervisor break away, "
                        "and a supervisor in that job would end with it",
                        "process", 0};
  }
  if (started.error != 0) return CommandError{"cannot start the supervisor: " + last_error(started.error).text, "process", 0};
  return OwnedHandle(started.process);
}

bool process_running(const OwnedHandle& process) {
  return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace brume::session::windows
