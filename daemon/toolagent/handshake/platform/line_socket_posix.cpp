#include "daemon/toolagent/handshake/platform/line_socket.h"

#include "kernel/base/errors.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app::daemon::agent::handshake::platform {

using quill::util::IOException;

namespace {
// connect(2) bounded by `timeout`: 0, or the errno of the failure (ETIMEDOUT when time ran out).
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (::connect(fd, address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return error;
}
}  // namespace

SocketHandle connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds readTimeout,
                        std::chrono::milliseconds connectTimeout) {
  addrinfo hints{};  // any address family
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw IOException("Cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  int lastError = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    lastError = ConnectWithin(fd, a->ai_addr, a->ai_addrlen, connectTimeout);
    if (lastError == 0) {
      ::freeaddrinfo(found);
      timeval tv{};
      tv.tv_sec = readTimeout.count() / 1000;
      tv.tv_usec = (readTimeout.count() % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw IOException("Cannot connect to " + host + ":" + service + ": " + std::strerror(lastError));
}

void closeSocket(SocketHandle socket) { ::close(socket); }

void shutdownSocket(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

std::size_t receiveSome(SocketHandle socket, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(socket, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw IOException("Read timed out");
    throw IOException(std::string("Read failed: ") + std::strerror(errno));
  }
}

void sendAll(SocketHandle socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IOException(std::string("Write failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace app::daemon::agent::handshake::platform
