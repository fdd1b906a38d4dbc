/*
 * Opens Unix-domain stream sockets from a path, either listening for a peer server or connected as
 * a client. Both ways build the address first, so an unusable path is refused before a descriptor
 * exists. A new descriptor goes straight into a shared Socket, so the error returns after it need
 * no close of their own. The listening socket stays non-blocking, while the connected one is
 * switched back to blocking.
 */
#include "brume/ide/peers/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brume/ide/host/utf8.h"
#include "brume/ide/peers/peer_server.h"

namespace brume::peers {

using core::IoError;
using core::IoKind;

std::variant<sockaddr_un, IoError> unix_socket_address(const std::string& path) {
  if (!host::is_valid_utf8(path)) return core::io_error_from_string(IoKind::InvalidInput, "the socket path is no UTF-8");
  if (path.size() > kSunPathMax) {
    return core::io_error_from_string(IoKind::InvalidInput, "the socket path " + path + " has " +
                                                                std::to_string(path.size()) + " bytes, too many for sun_path");
  }
  // Zeroed, and this supplies the terminator: a path of 107 bytes, the longest allowed, leaves the
  // last of the 108 bytes in Linux's sun_path at zero.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

std::variant<std::shared_ptr<Socket>, IoError> listen_unix_socket(const std::string& path) {
  auto address = unix_socket_address(path);
  if (auto* e = std::get_if<IoError>(&address)) return *e;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::io_error_from_errno(errno);
  auto socket = std::make_shared<Socket>(fd);
  const auto& a = std::get<sockaddr_un>(address);
  const int on = 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    // errno is read while the result is built, before `socket` goes out of scope and its clean-up
    // could change it.
    return core::io_error_from_errno(errno);
  }
  return socket;
}

std::variant<std::shared_ptr<Socket>, IoError> unix_connect(const std::string& path,
                                                            std::chrono::steady_clock::time_point deadline) {
  auto address = unix_socket_address(path);
  if (auto* e = std::get_if<IoError>(&address)) return *e;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::io_error_from_errno(errno);
  auto socket = std::make_shared<Socket>(fd);
  const auto& a = std::get<sockaddr_un>(address);
  // A listener whose backlog is full refuses a non-blocking connect with EAGAIN; it is asked again
  // until the deadline instead of blocking without bound.
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
    // A signal cut the call short; this says nothing about the listener, so it is repeated without
    // a pause.
    if (errno == EINTR) continue;
    if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline) return core::io_error_from_errno(errno);
    ::usleep(10000);
  }
  // Non-blocking mode was needed just for the bounded retry. Masking out the one flag keeps the
  // others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return core::io_error_from_errno(errno);
  // The check inside the loop is reached after a failed connect alone, so one that succeeds late,
  // say after the last 10 ms pause, is caught here.
  if (std::chrono::steady_clock::now() > deadline) {
    return core::io_error_from_string(IoKind::TimedOut, "the connect to " + path + " did not end before the deadline");
  }
  return socket;
}

}  // namespace brume::peers
