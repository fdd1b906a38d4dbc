// A client of a command's socket under another user, as a program of its own so that the test
// process (which has threads) never does more after a fork than exec this:
//
//   endpoints_ssh_foreign_client <uid> <gid> <socket path>
//
// Drops to the user, connects, sends a line and prints "echo" when anything comes back, "none" when
// the daemon closes the connection. Exits 2 when the user cannot be taken, 10 + errno when the
// connection is refused outright, 0 otherwise.

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[3]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 10 + errno;
  timeval limit{30, 0};  // a safety limit: a missing answer fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  [[maybe_unused]] const auto sent = ::send(fd, "intruder\n", 9, MSG_NOSIGNAL);  // may meet the close already
  char buffer[16];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);  // the daemon's close, or the echo
  std::fputs(n > 0 ? "echo" : "none", stdout);
  return 0;
}
