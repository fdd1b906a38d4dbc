#include "daemon/core/lock/lock.h"

#include "applib/logger/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace app::daemon::lock {

namespace {

class SocketHandle final : public HeldLock {
 public:
  SocketHandle(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~SocketHandle() override { close(); }
  void close() override {
    if (fd_ < 0) return;
    app::logger::taggedLogger("lock")->debug("'" + name_ + "' Closing socket...");
    ::close(fd_);
    fd_ = -1;
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
  int fd_;
};

}  // namespace

std::unique_ptr<HeldLock> DaemonLock::tryLockUnixSocket(const std::string& name) {
  const auto bytes = socketAddress(name);
  sockaddr_un address{};
  std::memcpy(&address, bytes.data(), bytes.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(bytes.size())) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return nullptr;
    throw std::system_error(error, std::generic_category(), "bind '" + name + "'");
  }
  return std::make_unique<SocketHandle>(name, fd);
}

}  // namespace app::daemon::lock
