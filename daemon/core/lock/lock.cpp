#include "daemon/core/lock/lock.h"

#include "applib/logger/logger.h"
#include "applib/os/computed_once.h"
#include "applib/os/os.h"
#include "daemon/core/lock/mac_message_port_lock.h"
#include "daemon/core/lock/windows_mutex_lock.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace app::daemon::lock {

using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonSocket;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("lock");
  return logger;
}

class SocketHandle final : public HeldLock {
 public:
  SocketHandle(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~SocketHandle() override { close(); }
  void close() override {
    if (fd_ < 0) return;
    log()->debug("'" + name_ + "' Closing socket...");
    ::close(fd_);
    fd_ = -1;
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
  int fd_;
};

}  // namespace

const std::string& DaemonLock::lockName() {
  static app::os::ComputedOnce<std::string> cell;
  return cell.get([] {
    return "velmorad-" + DaemonSocket::userNameHash() + "-" + DaemonSocket::stableHash(DaemonPaths::dataDirectory().string());
  });
}

const std::string& DaemonLock::installationLockName() {
  static app::os::ComputedOnce<std::string> cell;
  return cell.get([] {
    return "velmorad-installation-" + DaemonSocket::userNameHash() + "-" +
           DaemonSocket::stableHash(DaemonPaths::bundlesDirectory().string());
  });
}

std::unique_ptr<HeldLock> DaemonLock::tryLock() { return tryLock(lockName()); }
std::unique_ptr<HeldLock> DaemonLock::tryLockInstallation() { return tryLock(installationLockName()); }

std::unique_ptr<HeldLock> DaemonLock::tryLock(const std::string& name) {
  log()->debug("Trying to lock on '" + name + "'");
  switch (app::os::currentOs()) {
    case app::os::Os::Windows:
      return WinApiMutexLockFuncs::tryLockWindowsMutex(nativeMutexApi(), name);
    case app::os::Os::Mac:
      return MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(nativeMessagePortApi(), name);
    case app::os::Os::Linux:
      break;
  }
  return tryLockUnixSocket(name);
}

std::vector<unsigned char> DaemonLock::socketAddress(std::string_view name) {
  if (3 + name.size() >= 110) throw quill::util::IllegalArgumentException("Lock name is too long: " + std::string(name));
  std::vector<unsigned char> address(3 + name.size());
  address[0] = static_cast<unsigned char>(AF_UNIX & 0xff);
  address[1] = static_cast<unsigned char>(AF_UNIX >> 8);
  std::copy(name.begin(), name.end(), address.begin() + 3);
  return address;
}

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
