// The session client on Windows: the directory rule of brume-session.exe under LOCALAPPDATA, Winsock
// AF_UNIX sockets with the peer's pid, processes held as handles, and LockFileEx on the lock files.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "brume/ide/core/platform/process_windows.h"
#include "brume/ide/core/platform/session_sockets_windows.h"
#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_text.h"
#include "brume/ide/peers/peer_server.h"
#include "brume/ide/peers/unix_socket.h"
#include "brume/ide/sessions/session_client.h"
#include "brume/ide/sessions/session_client_platform.h"
#include "brume/session/platform/windows/session_dir.h"
#include "brume/session/platform/windows_session_paths.h"

namespace brume::sessions {

using core::IoError;
using core::IoKind;
namespace backend = core::windows_backend;

namespace {

// Has to be called straight after the failing Winsock call, before another call can replace the
// thread's last error.
IoError socket_error() { return backend::io_error_from_system(DWORD(WSAGetLastError())); }

// Keeps the message and code as they are and derives only the kind: 2 for "no_session_dir", 0 for
// the rest.
SessionDirError from_command_error(const brume::session::CommandError& e) {
  return {e.message, e.code, {}, e.code == "no_session_dir" ? 2 : 0, false};
}

// A handle closed when it goes.
struct OwnedHandle {
  // INVALID_HANDLE_VALUE is how CreateFileW reports failure, and the destructor tests for that
  // alone. OpenProcess fails with null instead, so its handles do not belong in here. Keep one
  // owner for each handle: a copy would close it twice.
  HANDLE handle;
  ~OwnedHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

namespace platform {

std::variant<size_t, IoError> receive(SocketHandle socket, void* out, size_t n) {
  // Winsock takes the length as an int, so a larger request is cut to INT_MAX instead of turning
  // negative. The caller has to expect fewer bytes than it asked for in any case.
  const int r = ::recv(SOCKET(socket), static_cast<char*>(out), int(std::min<size_t>(n, INT_MAX)), 0);
  if (r == SOCKET_ERROR) return socket_error();
  return size_t(r);
}

std::optional<IoError> set_receive_timeout(SocketHandle socket, std::chrono::milliseconds timeout) {
  // Zero and negative values both mean no time-out, passed on as nullopt.
  if (timeout.count() <= 0) return backend::set_receive_timeout(SOCKET(socket), std::nullopt);
  return backend::set_receive_timeout(SOCKET(socket), timeout);
}

std::variant<std::shared_ptr<Socket>, IoError> connect(const std::string& path, Clock::time_point deadline) {
  return peers::unix_connect(path, deadline);
}

std::variant<int32_t, IoError> peer_pid(SocketHandle socket) { return backend::socket_peer_pid(SOCKET(socket)); }

void send_stop_frame(SocketHandle socket) {
  static const char kStop[5] = {9, 0, 0, 0, 0};
  ::send(SOCKET(socket), kStop, sizeof kStop, 0);
}

std::optional<IoError> remove_file(const std::string& path) {
  if (DeleteFileW(backend::widen(path).c_str())) return std::nullopt;
  const DWORD code = GetLastError();
  // The second code is for a missing directory on the way to the file. Either way there is nothing
  // left to remove.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
  return backend::io_error_from_system(code);
}

}  // namespace platform

std::optional<std::string> session_dir_variable() {
  // Read as UTF-16: the narrow environment is in the ANSI code page.
  const DWORD size = GetEnvironmentVariableW(L"BRUME_SESSION_DIR", nullptr, 0);
  // The size includes the closing null: an unset variable gives 0 and an empty one gives 1, and
  // both count as not set.
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  // On success this call returns the length without the null, so a value of 4 characters gives
  // size 5 and written 4, and the resize drops the null. A result of size or more means that the
  // variable grew between the two calls; it is then treated as not set.
  const DWORD written = GetEnvironmentVariableW(L"BRUME_SESSION_DIR", value.data(), size);
  if (written == 0 || written >= size) return std::nullopt;
  value.resize(written);
  return backend::narrow(value);
}

std::variant<std::string, SessionDirError> resolve_session_dir(const std::optional<std::string>& override_dir) {
  // The two overrides that GetFullPathNameW cannot be given.
  if (override_dir && override_dir->empty()) {
    // The odd "resolve :" is the usual "cannot resolve <path>:" with an empty path in the middle.
    return SessionDirError{"cannot resolve : cannot make an empty path absolute", "session_dir", {}, 0, false};
  }
  // A Windows path ends at its first NUL, so an override with one inside would be cut short and
  // name another directory.
  if (override_dir && override_dir->find('\0') != std::string::npos) {
    return SessionDirError{"cannot resolve " + *override_dir + ": strings passed to WinAPI cannot contain NULs",
                           "session_dir", {}, 0, false};
  }
  auto resolved = brume::session::windows::resolve_session_dir(override_dir);
  if (!resolved) return from_command_error(resolved.error());
  return resolved.value();
}

std::variant<std::optional<std::string>, SessionDirError> open_session_dir(const std::optional<std::string>& override_dir) {
  auto resolved = resolve_session_dir(override_dir);
  if (auto* e = std::get_if<SessionDirError>(&resolved)) return *e;
  auto existing = brume::session::windows::existing_session_dir(std::get<std::string>(resolved));
  // Only a failure of the check is an error here. A directory that does not exist comes back as an
  // empty optional in the success value.
  if (!existing) return from_command_error(existing.error());
  return existing.value();
}

std::string socket_path_in_dir(const std::string& dir, const std::string& id) {
  return brume::session::windows_dir::session_socket_path(dir, id);
}
std::string lock_path_in_dir(const std::string& dir, const std::string& id) {
  return brume::session::windows_dir::session_lock_path(dir, id);
}

std::variant<std::vector<std::string>, std::string> list_session_socket_ids(const std::string& dir) {
  auto ids = brume::session::windows::list_session_ids(dir);
  if (!ids) return ids.error().text;
  return ids.value();
}

std::optional<FileIdentity> read_file_identity(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not its target, and
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Asking for attributes
  // only, with all sharing allowed, keeps this from getting in the way of other users of the file.
  OwnedHandle file{CreateFileW(backend::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION basic{};
  if (!GetFileInformationByHandle(file.handle, &basic)) return std::nullopt;
  FileIdentity identity;
  identity.volume = basic.dwVolumeSerialNumber;
  // The index comes in two 32-bit halves: high 1 and low 2 give 4294967298. file_id[1] stays 0 in
  // this form.
  identity.file_id[0] = uint64_t(basic.nFileIndexHigh) << 32 | basic.nFileIndexLow;
  identity.directory = (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FILE_ID_INFO wide{};
  // Where the file system offers the 128-bit id, it replaces the index, and the volume number is
  // replaced with it so that both parts come from the same query. If this call fails, the values
  // set above stand.
  if (GetFileInformationByHandleEx(file.handle, FileIdInfo, &wide, sizeof wide)) {
    identity.volume = wide.VolumeSerialNumber;
    std::memcpy(identity.file_id, wide.FileId.Identifier, sizeof identity.file_id);
  }
  return identity;
}

std::variant<int, IoError> hand_over_socket(std::shared_ptr<Socket> socket) {
  // The probe's connection has no other holder: the watcher takes the SOCKET itself.
  if (socket.use_count() != 1) return core::io_error_from_string(IoKind::Other, "the connection has another holder");
  // The caller has to move its pointer in, as a copy it kept would make the count 2 and end in the
  // error above. After release the Socket no longer owns the connection, and closing it is up to
  // the receiver.
  return int(socket->release());
}

std::variant<bool, SessionDirError> try_session_lock(const std::string& dir, const std::string& id,
                                                     const std::function<std::optional<SessionDirError>()>& while_taken) {
  // Opened as brume-session.exe opens it, shared with every process; closing the handle frees the lock.
  const std::string lock_path = lock_path_in_dir(dir, id);
  // OPEN_ALWAYS creates a missing lock file, so a session without one is found to be unlocked and
  // counts as stale. FILE_SHARE_DELETE allows the file to be deleted while this handle is still
  // open, for instance from within while_taken.
  OwnedHandle lock{CreateFileW(backend::widen(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (lock.handle == INVALID_HANDLE_VALUE) {
    return cannot_use_error(lock_path, backend::io_error_from_system(GetLastError()), "lock");
  }
  // All zero means offset 0, and the call locks one byte from there. Windows allows a lock past
  // the end of a file, so an empty lock file works too.
  OVERLAPPED first_byte{};
  if (!LockFileEx(lock.handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
    const DWORD code = GetLastError();
    // With LOCKFILE_FAIL_IMMEDIATELY this code says that another handle holds the byte, which
    // means a live session. Other codes are real failures.
    if (code == ERROR_LOCK_VIOLATION) return false;
    return cannot_use_error(lock_path, backend::io_error_from_system(code), "lock");
  }
  // Runs before the destructor of `lock` closes the handle, so no supervisor can take the lock in
  // the meantime.
  if (auto e = while_taken()) return *e;
  return true;
}

std::optional<HeldProcess> HeldProcess::hold(int32_t pid) {
  if (pid <= 0 || DWORD(pid) == GetCurrentProcessId()) return std::nullopt;
  // SYNCHRONIZE is for the waits in alive and wait_exit, PROCESS_TERMINATE for terminate. While
  // the handle is open, Windows does not give the pid to another process.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  // A process that may not be ended is still followed until it exits.
  if (!process && GetLastError() == ERROR_ACCESS_DENIED)
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return std::nullopt;
  return HeldProcess(process, pid);
}

HeldProcess::~HeldProcess() {
  // Null is both kNone and what a failed OpenProcess returns, so a moved-from object closes
  // nothing.
  if (fd_) CloseHandle(fd_);
}

// A process handle becomes signalled when the process ends, so a wait of 0 ms times out only while
// it runs. A failed wait also reads as not alive.
bool HeldProcess::alive() const { return WaitForSingleObject(fd_, 0) == WAIT_TIMEOUT; }

std::optional<IoError> HeldProcess::terminate() const {
  // The process ends with exit code 1. The call only starts the ending and may return before it is
  // complete, so wait_exit has to follow where the exit matters.
  if (TerminateProcess(fd_, 1)) return std::nullopt;
  // Read before alive(), whose wait may change the last error. Ending a process that has already
  // exited fails with access denied, the same code as for a missing right; alive() tells the two
  // apart.
  const DWORD code = GetLastError();
  if (!alive()) return std::nullopt;
  return backend::io_error_from_system(code);
}

void HeldProcess::wait_exit(Clock::time_point deadline) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return;
  // INFINITE is the largest DWORD, so the wait is capped one below it. A very distant deadline
  // then gives a wait of about 49.7 days and not an endless one.
  WaitForSingleObject(fd_, DWORD(std::min<long long>(left, INFINITE - 1)));
}

std::optional<int64_t> process_start_unix_ms(int32_t pid) {
  // Without this test a negative pid would turn into a huge unsigned number in the cast below: -1
  // becomes 18446744073709551615.
  if (pid <= 0) return std::nullopt;
  auto started = backend::read_process_start_time(uint64_t(pid));
  if (!started) return std::nullopt;
  return int64_t(started->unix_ms);
}

}  // namespace brume::sessions
