// POSIX: the callback server's connection over a loopback TCP socket, and the port file's read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "brume/session/http_client.h"
#include "brume/session/session_socket.h"

namespace brume::session {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

IoStatus set_socket_timeout(int fd, int option, long long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return errno_error(errno);
  return Done{};
}

class PosixHttpConnection : public HttpConnection {
 public:
  explicit PosixHttpConnection(Socket socket) : socket_(std::move(socket)) {}

  IoResult<size_t> send_some(const uint8_t* data, size_t size, std::chrono::milliseconds limit) override {
    if (auto set = set_socket_timeout(socket_.fd(), SO_SNDTIMEO, limit.count()); !set) return set.error();
    for (;;) {
      ssize_t n = ::send(socket_.fd(), data, std::min<size_t>(size, 2147483647), MSG_NOSIGNAL);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return IoError{IoKind::TimedOut, "the request could not be sent in time"};
      return errno_error(errno);
    }
  }

  IoResult<size_t> receive(uint8_t* out, size_t size, std::chrono::milliseconds limit) override {
    if (auto set = set_socket_timeout(socket_.fd(), SO_RCVTIMEO, limit.count()); !set) return set.error();
    for (;;) {
      ssize_t n = recv(socket_.fd(), out, size, 0);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoError{IoKind::TimedOut, "the answer did not come in time"};
      if (errno == ENOTCONN || errno == ESHUTDOWN) return size_t(0);
      return errno_error(errno);
    }
  }

 private:
  Socket socket_;
};

}  // namespace

IoResult<std::unique_ptr<HttpConnection>> connect_callback_server(uint16_t port, SteadyTime deadline) {
  auto left = millis_left_rounded_up(deadline);
  if (left <= 0) return deadline_passed_error();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_error(errno);
  Socket sock(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return errno_error(errno);
    pollfd entry{fd, POLLOUT, 0};
    int rc = poll(&entry, 1, int(std::min<long long>(left, 500)));
    if (rc == 0) return IoError{IoKind::TimedOut, "the connect to 127.0.0.1:" + std::to_string(port) + " timed out"};
    if (rc < 0) return errno_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return errno_error(err);
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return errno_error(errno);
  return std::unique_ptr<HttpConnection>(std::make_unique<PosixHttpConnection>(std::move(sock)));
}

IoResult<uint16_t> read_callback_port(const std::string& port_file) {
  // Non-blocking, and only a regular file counts: a FIFO in its place must not hang the caller.
  int fd = open(port_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  std::string text;
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buffer[64];
      ssize_t n = pread(fd, buffer, sizeof buffer, 0);
      if (n > 0) text.assign(buffer, size_t(n));
    }
    close(fd);
  }
  return callback_port_from_text(port_file, text);
}

}  // namespace brume::session
