#include "daemon/toolagent/handshake/platform/line_socket.h"

#include "kernel/base/errors.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

namespace app::daemon::agent::handshake::platform {

using quill::util::IOException;

namespace {

std::string SystemText(int error) { return std::system_category().message(error); }

// Winsock is started once for the process; the reactor's own start counts separately.
void StartWinsock() {
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw IOException("Cannot start Winsock: " + SystemText(started));
}

// connect bounded by `timeout`: 0, or the Winsock error of the failure (WSAETIMEDOUT when time ran out).
int ConnectWithin(SOCKET socket, const sockaddr* address, int length, std::chrono::milliseconds timeout) {
  u_long nonBlocking = 1;
  ::ioctlsocket(socket, FIONBIO, &nonBlocking);
  int error = 0;
  if (::connect(socket, address, length) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      WSAPOLLFD waiting{socket, POLLOUT, 0};
      const int ready = ::WSAPoll(&waiting, 1, static_cast<INT>(timeout.count()));
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready < 0) {
        error = ::WSAGetLastError();
      } else {
        error = 0;
        int size = sizeof error;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      }
    }
  }
  u_long blocking = 0;
  ::ioctlsocket(socket, FIONBIO, &blocking);
  return error;
}

}  // namespace

SocketHandle connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds readTimeout,
                        std::chrono::milliseconds connectTimeout) {
  StartWinsock();
  addrinfo hints{};  // any address family
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw IOException("Cannot resolve " + host + ": " + SystemText(rc));
  }
  int lastError = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Winsock sockets are not inherited by the programs the daemon starts unless asked.
    const SOCKET socket = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
      lastError = ::WSAGetLastError();
      continue;
    }
    lastError = ConnectWithin(socket, a->ai_addr, static_cast<int>(a->ai_addrlen), connectTimeout);
    if (lastError == 0) {
      ::freeaddrinfo(found);
      const DWORD millis = static_cast<DWORD>(readTimeout.count());
      ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis), sizeof millis);
      return socket;
    }
    ::closesocket(socket);
  }
  ::freeaddrinfo(found);
  throw IOException("Cannot connect to " + host + ":" + service + ": " + SystemText(lastError));
}

void closeSocket(SocketHandle socket) { ::closesocket(socket); }

// A read blocked in another thread does not end with the shutdown alone: its pending receive is
// cancelled as well.
void shutdownSocket(SocketHandle socket) {
  ::shutdown(socket, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

std::size_t receiveSome(SocketHandle socket, char* into, std::size_t size) {
  const int n = ::recv(socket, into, static_cast<int>(size), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int error = ::WSAGetLastError();
  if (error == WSAETIMEDOUT) throw IOException("Read timed out");
  // After a shutdown, whether the read was waiting or came later, the stream has ended.
  if (error == WSAESHUTDOWN || error == WSAEINTR || error == WSA_OPERATION_ABORTED) return 0;
  throw IOException("Read failed: " + SystemText(error));
}

void sendAll(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n < 0) throw IOException("Write failed: " + SystemText(::WSAGetLastError()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace app::daemon::agent::handshake::platform
