#pragma once
// Machine-wide locks between processes of the daemon program: one daemon per user and data
// directory, one self-installation per user and bundles directory. On Linux a lock is a datagram
// socket bound to an abstract Unix-domain address, which the kernel frees when the process ends; on
// Windows a named mutex, on macOS a local message port (windows_mutex_lock.h, mac_message_port_lock.h).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::lock {

// A taken lock; destroying it (or close) releases it.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
  virtual void close() = 0;
  virtual const std::string& name() const = 0;
};

struct DaemonLock {
  // "velmorad-<user hash>-<data directory hash>"
  static const std::string& lockName();
  // "velmorad-installation-<user hash>-<bundles directory hash>"
  static const std::string& installationLockName();

  // None when another process holds the lock.
  static std::unique_ptr<HeldLock> tryLock();
  static std::unique_ptr<HeldLock> tryLockInstallation();
  static std::unique_ptr<HeldLock> tryLock(const std::string& name);

  // The abstract address: family AF_UNIX (little-endian), a zero byte, the name's UTF-8 bytes. A name
  // that makes 110 bytes or more fails with IllegalArgumentException "Lock name is too long: <name>".
  static std::vector<unsigned char> socketAddress(std::string_view name);
  static std::unique_ptr<HeldLock> tryLockUnixSocket(const std::string& name);
};

}  // namespace app::daemon::lock
