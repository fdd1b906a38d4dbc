// Live processes on Windows: OpenProcess for the live check, the executable and the termination, a
// Toolhelp snapshot for the list of every process.
#include "daemon/core/runtime/process_handle.h"

#include "kernel/base/errors.h"

#include <windows.h>
#include <tlhelp32.h>

#include "applib/os/platform/windows_calls.h"

#include <climits>

namespace app::daemon::runtime {

namespace {

// An open process, closed at the end of its scope.
class OpenedProcess {
 public:
  OpenedProcess(int64_t pid, DWORD access) : handle_(OpenProcess(access, FALSE, static_cast<DWORD>(pid))) {}
  ~OpenedProcess() {
    if (handle_) CloseHandle(handle_);
  }
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::optional<uint64_t> creationOf(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
  return (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::of(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  ProcessHandle handle(pid);
  {
    const OpenedProcess process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (process) handle.created_ = creationOf(process.get());
  }
  if (!handle.isAlive()) return std::nullopt;
  return handle;
}

bool ProcessHandle::isAlive() const {
  const OpenedProcess process(pid_, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // alive, but not ours to look at
  if (created_ && creationOf(process.get()) != created_) return false;  // ours ended, the id is another's
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::vector<std::string>> ProcessHandle::statFields() const { return std::nullopt; }

std::optional<std::string> ProcessHandle::commandLine() const { return executablePath(); }

std::optional<std::string> ProcessHandle::executablePath() const {
  const OpenedProcess process(pid_, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::nullopt;
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) return std::nullopt;
  path.resize(length);
  return app::os::windows_calls::narrow(path.c_str());
}

bool ProcessHandle::requestTermination(bool) const {
  const OpenedProcess process(pid_, PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return false;
  // The id may have passed to a new process since this handle was made: that one is left alone.
  if (created_ && creationOf(process.get()) != created_) return false;
  return TerminateProcess(process.get(), 1) != 0;
}

std::optional<std::chrono::nanoseconds> ProcessHandle::age() const {
  if (!created_) return std::nullopt;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  if (ticks < *created_) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds((ticks - *created_) * 100);  // FILETIME counts 100 ns
}

bool ProcessHandle::awaitExit(std::chrono::milliseconds timeout) const {
  const OpenedProcess process(pid_, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return GetLastError() != ERROR_ACCESS_DENIED;  // no such process any more
  if (created_ && creationOf(process.get()) != created_) return true;  // ours ended, the id is another's
  return WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<int64_t>(timeout.count(), 0))) == WAIT_OBJECT_0;
}

std::vector<int64_t> ProcessHandle::allPids() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    throw quill::util::IOException("CreateToolhelp32Snapshot failed, error=" + std::to_string(GetLastError()));
  }
  std::vector<int64_t> pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != 0) pids.push_back(entry.th32ProcessID);  // 0 is the idle process, not one that runs
  }
  CloseHandle(snapshot);
  return pids;
}

}  // namespace app::daemon::runtime
