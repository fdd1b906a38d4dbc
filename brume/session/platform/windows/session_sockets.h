#pragma once
// Windows: the session sockets over Winsock (Unix-domain stream sockets), the identity of a peer
// and the processes a stop may signal, held by handle. Compiled against the Windows headers only.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "brume/session/errors.h"
#include "brume/session/session_records.h"
#include "brume/session/platform/windows_socket_layout.h"

namespace brume::session::windows {

using Deadline = std::chrono::steady_clock::time_point;

// The last Win32 or Winsock error with the system's text.
IoError last_error(uint32_t code);

// An owned socket, closed when dropped.
class WinSocket {
 public:
  WinSocket() = default;
  explicit WinSocket(SOCKET handle) : handle_(handle) {}
  WinSocket(WinSocket&& other) noexcept : handle_(other.release()) {}
  WinSocket& operator=(WinSocket&& other) noexcept;
  WinSocket(const WinSocket&) = delete;
  WinSocket& operator=(const WinSocket&) = delete;
  ~WinSocket();
  SOCKET handle() const { return handle_; }
  SOCKET release() {
    SOCKET handle = handle_;
    handle_ = INVALID_SOCKET;
    return handle;
  }

 private:
  SOCKET handle_ = INVALID_SOCKET;
};

// WSAStartup 2.2, once; a failed start-up fails every later socket with its code.
IoStatus winsock_startup();
IoResult<WinSocket> listen_unix_socket(const std::string& path);
IoResult<WinSocket> accept_connection(SOCKET listener);
IoResult<winsock::PollAnswer> poll_listener(SOCKET listener, std::chrono::nanoseconds timeout);
IoStatus set_read_timeout(SOCKET socket, std::optional<std::chrono::nanoseconds> timeout);
IoStatus set_write_timeout(SOCKET socket, std::optional<std::chrono::nanoseconds> timeout);
IoResult<size_t> socket_recv(SOCKET socket, void* buffer, size_t size);
IoResult<size_t> socket_send(SOCKET socket, const void* buffer, size_t size);
IoStatus send_all(SOCKET socket, const void* buffer, size_t size);
void socket_shutdown(SOCKET socket);
IoResult<int32_t> socket_peer_pid(SOCKET socket);
// True when the process at the other end runs as the user of this process; the supervisor closes
// any other peer before it hears anything.
IoResult<bool> peer_is_same_user(SOCKET socket);
// A connect that waits no longer than the deadline: a full backlog or a stalled peer gives the error
// of kind timed out.
IoResult<WinSocket> connect_with_deadline(const std::string& path, Deadline deadline);
// Connects `socket` without blocking for longer than `limit`: true when connected (the socket is
// blocking again), false when the time ran out, or the connect's error.
IoResult<bool> connect_within(SOCKET socket, const sockaddr* address, int length, std::chrono::milliseconds limit);
IoStatus set_blocking(SOCKET socket, bool blocking);
// The first frame a supervisor sends unasked, within 1 second; leaves no receive limit behind.
Result<Info, std::string> query_session_info(SOCKET socket);
// DeleteFileW; a missing file is no failure.
IoStatus remove_file(const std::string& path);

bool process_is_alive(int32_t pid);
IoStatus terminate_process(int32_t pid);
void wait_process_exit(int32_t pid, Deadline deadline);

// A process held by handle, so that its checks and its termination never reach a process that
// took its id later. A process that this user may not open is held by its id alone ("refused"): its
// checks are those of process_is_alive, by which it counts as running.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept : handle_(other.handle_), pid_(other.pid_) { other.handle_ = nullptr; }
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();
  // The process that runs with this id now; none when there is no such process.
  static std::optional<ProcessHandle> open_live(int32_t pid);
  // The agent of a session: pinned only when it was created no later than the session's
  // created_at_ms; none when it is gone or its id now names a younger process.
  static std::optional<ProcessHandle> open_created_by(int32_t pid, uint64_t created_at_ms);
  bool refused() const { return handle_ == nullptr; }
  int32_t pid() const { return pid_; }
  bool alive() const;
  IoStatus terminate() const;
  void wait_exit(Deadline deadline) const;

 private:
  ProcessHandle(HANDLE handle, int32_t pid) : handle_(handle), pid_(pid) {}
  static std::optional<ProcessHandle> open(int32_t pid);

  HANDLE handle_ = nullptr;
  int32_t pid_ = -1;
};

}  // namespace brume::session::windows
