// The Windows back end of the session-directory client's sockets and process checks.
#include "brume/ide/core/platform/session_sockets_windows.h"

#include <afunix.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "brume/ide/core/platform/windows_errors.h"

namespace brume::core::windows_backend {
namespace {

constexpr size_t kMaxSocketPath = 107;
constexpr DWORD kGetPeerPid = 0x58000100;  // SIO_AF_UNIX_GETPEERPID

bool is_valid_utf8(const std::string& text) {
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0) > 0;
}

int winsock_start_result() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

}  // namespace

std::variant<UnixAddress, IoError> unix_socket_address(const std::string& path) {
  if (!is_valid_utf8(path)) return io_error_from_string(IoKind::InvalidInput, "the socket path is no UTF-8");
  if (path.size() > kMaxSocketPath) {
    return io_error_from_string(IoKind::InvalidInput, "the socket path " + path + " has " + std::to_string(path.size()) +
                                                          " bytes, too many for sun_path");
  }
  UnixAddress address;
  const uint16_t family = AF_UNIX;
  std::memcpy(address.bytes, &family, sizeof family);
  std::memcpy(address.bytes + 2, path.data(), path.size());
  address.length = int(path.size() + 3);
  return address;
}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
  if (this != &other) {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = other.socket_;
    other.socket_ = INVALID_SOCKET;
  }
  return *this;
}

UnixSocket::~UnixSocket() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

std::variant<UnixSocket, IoError> unix_socket_new() {
  if (int failed = winsock_start_result()) return io_error_from_system(DWORD(failed));
  SOCKET socket = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return io_error_from_system(DWORD(WSAGetLastError()));
  return UnixSocket(socket);
}

std::variant<bool, IoError> connect_within(SOCKET socket, const sockaddr* address, int length,
                                           std::chrono::milliseconds limit) {
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return io_error_from_system(DWORD(WSAGetLastError()));
  if (connect(socket, address, length) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return io_error_from_system(DWORD(WSAGetLastError()));
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLWRNORM;
    const int ready = WSAPoll(&entry, 1, int(std::clamp<int64_t>(limit.count(), 0, 0x7FFFFFFF)));
    if (ready == SOCKET_ERROR) return io_error_from_system(DWORD(WSAGetLastError()));
    if (ready == 0) return false;
    int error = 0;
    int size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
      return io_error_from_system(DWORD(WSAGetLastError()));
    if (error != 0) return io_error_from_system(DWORD(error));
    if (!(entry.revents & POLLWRNORM)) return io_error_from_system(DWORD(WSAECONNREFUSED));
  }
  u_long blocking = 0;
  if (ioctlsocket(socket, FIONBIO, &blocking) != 0) return io_error_from_system(DWORD(WSAGetLastError()));
  return true;
}

std::variant<UnixSocket, IoError> unix_connect(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  auto address = unix_socket_address(path);
  if (auto* error = std::get_if<IoError>(&address)) return *error;
  auto created = unix_socket_new();
  if (auto* error = std::get_if<IoError>(&created)) return *error;
  UnixSocket socket = std::move(std::get<UnixSocket>(created));
  const auto& unix_address = std::get<UnixAddress>(address);
  // Rounded up, so that a deadline less than a millisecond away still gives the connect its chance.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto connected = connect_within(socket.get(), reinterpret_cast<const sockaddr*>(unix_address.bytes),
                                  unix_address.length, std::max(left, std::chrono::milliseconds(0)));
  if (auto* error = std::get_if<IoError>(&connected)) return *error;
  if (!std::get<bool>(connected) || std::chrono::steady_clock::now() > deadline) {
    return io_error_from_string(IoKind::TimedOut, "the connect to " + path + " did not end before the deadline");
  }
  return socket;
}

DWORD receive_timeout_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
  if (ms <= 0) return 1;
  if (uint64_t(ms) > std::numeric_limits<DWORD>::max()) return std::numeric_limits<DWORD>::max();
  return DWORD(ms);
}

std::optional<IoError> set_receive_timeout(SOCKET socket, std::optional<std::chrono::nanoseconds> timeout) {
  const DWORD ms = receive_timeout_ms(timeout);
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return io_error_from_system(DWORD(WSAGetLastError()));
  return std::nullopt;
}

std::variant<int32_t, IoError> socket_peer_pid(SOCKET socket) {
  ULONG pid = 0;
  DWORD returned = 0;
  if (WSAIoctl(socket, kGetPeerPid, nullptr, 0, &pid, sizeof pid, &returned, nullptr, nullptr) != 0)
    return io_error_from_system(DWORD(WSAGetLastError()));
  if (pid == 0) return io_error_from_string(IoKind::Other, "Winsock names no peer of the socket");
  if (pid > 2147483647UL) return io_error_from_string(IoKind::Other, "the peer pid " + std::to_string(pid) + " is out of range");
  return int32_t(pid);
}

bool process_alive(int32_t pid) {
  if (pid < 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

std::optional<IoError> terminate_process(int32_t pid) {
  if (pid < 0) return io_error_from_string(IoKind::InvalidInput, "no process has a negative pid");
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!process) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return std::nullopt;  // gone already
    return io_error_from_system(error);
  }
  std::optional<IoError> result;
  if (!TerminateProcess(process, 1)) {
    const DWORD error = GetLastError();
    if (process_alive(pid)) result = io_error_from_system(error);
  }
  CloseHandle(process);
  return result;
}

void wait_for_process_exit(int32_t pid, std::chrono::steady_clock::time_point deadline) {
  while (process_alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace brume::core::windows_backend
