// Windows: the callback server's connection over a Winsock loopback TCP socket, and the port file's
// read, which opens the file without waiting and counts only a disk file.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "brume/session/http_client.h"
#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using windows::WinSocket;

IoError wsa_error() { return windows::last_error(uint32_t(WSAGetLastError())); }

bool timed_out(const IoError& error) { return error.kind == IoKind::TimedOut || error.kind == IoKind::WouldBlock; }

class WindowsHttpConnection : public HttpConnection {
 public:
  explicit WindowsHttpConnection(WinSocket socket) : socket_(std::move(socket)) {}

  IoResult<size_t> send_some(const uint8_t* data, size_t size, std::chrono::milliseconds limit) override {
    if (auto set = windows::set_write_timeout(socket_.handle(), limit); !set) return set.error();
    auto n = windows::socket_send(socket_.handle(), data, size);
    if (!n && timed_out(n.error())) return IoError{IoKind::TimedOut, "the request could not be sent in time"};
    return n;
  }

  IoResult<size_t> receive(uint8_t* out, size_t size, std::chrono::milliseconds limit) override {
    if (auto set = windows::set_read_timeout(socket_.handle(), limit); !set) return set.error();
    auto n = windows::socket_recv(socket_.handle(), out, size);
    if (!n && timed_out(n.error())) return IoError{IoKind::TimedOut, "the answer did not come in time"};
    return n;
  }

 private:
  WinSocket socket_;
};


}  // namespace

IoResult<std::unique_ptr<HttpConnection>> connect_callback_server(uint16_t port, SteadyTime deadline) {
  auto left = millis_left_rounded_up(deadline);
  if (left <= 0) return deadline_passed_error();
  if (auto started = windows::winsock_startup(); !started) return started.error();
  WinSocket socket(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.handle() == INVALID_SOCKET) return wsa_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connected = windows::connect_within(socket.handle(), reinterpret_cast<sockaddr*>(&address), sizeof address,
                                           std::chrono::milliseconds(std::min<long long>(left, 500)));
  if (!connected) return connected.error();
  if (!connected.value()) return IoError{IoKind::TimedOut, "the connect to 127.0.0.1:" + std::to_string(port) + " timed out"};
  BOOL one = TRUE;
  if (setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return wsa_error();
  return std::unique_ptr<HttpConnection>(std::make_unique<WindowsHttpConnection>(std::move(socket)));
}

IoResult<uint16_t> read_callback_port(const std::string& port_file) {
  std::string text;
  auto wide = windows_text::widen(port_file);
  std::wstring path(wide.begin(), wide.end());
  // Only a disk file counts: a pipe or a device in its place must not hang the caller.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    if (GetFileType(file) == FILE_TYPE_DISK) {
      char buffer[64];
      DWORD n = 0;
      if (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.assign(buffer, n);
    }
    CloseHandle(file);
  }
  return callback_port_from_text(port_file, text);
}

}  // namespace brume::session
