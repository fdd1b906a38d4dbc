#pragma once
// The Windows back end of the session-directory client: Unix-domain stream sockets over Winsock
// (address, creation, connect with a deadline, receive time-out, the peer's pid) and the process
// checks of a supervisor. Compiled against the Windows headers only.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "brume/ide/core/io_error.h"

namespace brume::core::windows_backend {

// AF_UNIX as a 16-bit value, then the path zero-filled to 108 bytes; the length to pass is path + 3.
struct UnixAddress {
  uint8_t bytes[110] = {};
  int length = 0;
};
std::variant<UnixAddress, IoError> unix_socket_address(const std::string& path);

// A client socket, closed when dropped.
class UnixSocket {
 public:
  UnixSocket() = default;
  explicit UnixSocket(SOCKET socket) : socket_(socket) {}
  UnixSocket(UnixSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = INVALID_SOCKET; }
  UnixSocket& operator=(UnixSocket&& other) noexcept;
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;
  ~UnixSocket();
  SOCKET get() const { return socket_; }
  // Gives the socket up without closing it.
  SOCKET release() {
    const SOCKET socket = socket_;
    socket_ = INVALID_SOCKET;
    return socket;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// Starts Winsock once for the process; its failure stays the answer of every later call.
std::variant<UnixSocket, IoError> unix_socket_new();
// A connect that waits no longer than the deadline: a full backlog or a stalled supervisor gives the
// error of kind timed out.
std::variant<UnixSocket, IoError> unix_connect(const std::string& path, std::chrono::steady_clock::time_point deadline);
// Connects `socket` without blocking for longer than `limit`: true when connected (the socket is
// blocking again), false when the time ran out, or the connect's error.
std::variant<bool, IoError> connect_within(SOCKET socket, const sockaddr* address, int length,
                                           std::chrono::milliseconds limit);
std::optional<IoError> set_receive_timeout(SOCKET socket, std::optional<std::chrono::nanoseconds> timeout);
// The milliseconds SO_RCVTIMEO is given for a time-out: 0 for none, at least 1, at most 2^32 - 1.
DWORD receive_timeout_ms(std::optional<std::chrono::nanoseconds> timeout);
std::variant<int32_t, IoError> socket_peer_pid(SOCKET socket);

bool process_alive(int32_t pid);
std::optional<IoError> terminate_process(int32_t pid);
void wait_for_process_exit(int32_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace brume::core::windows_backend
