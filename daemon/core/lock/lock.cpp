#include "daemon/core/lock/lock.h"

#include "applib/logger/logger.h"
#include "applib/os/computed_once.h"
#include "applib/os/os.h"
#include "daemon/core/lock/mac_message_port_lock.h"
#include "daemon/core/lock/windows_mutex_lock.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <algorithm>

namespace app::daemon::lock {

using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonSocket;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("lock");
  return logger;
}

}  // namespace

const std::string& DaemonLock::lockName() {
  static app::os::ComputedOnce<std::string> cell;
  return cell.get([] {
    return "velmorad-" + DaemonSocket::userNameHash() + "-" + DaemonSocket::stableHash(quill::util::Utf8OfPath(DaemonPaths::dataDirectory()));
  });
}

const std::string& DaemonLock::installationLockName() {
  static app::os::ComputedOnce<std::string> cell;
  return cell.get([] {
    return "velmorad-installation-" + DaemonSocket::userNameHash() + "-" +
           DaemonSocket::stableHash(quill::util::Utf8OfPath(DaemonPaths::bundlesDirectory()));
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
  constexpr unsigned kUnixFamily = 1;  // AF_UNIX
  address[0] = static_cast<unsigned char>(kUnixFamily & 0xff);
  address[1] = static_cast<unsigned char>(kUnixFamily >> 8);
  std::copy(name.begin(), name.end(), address.begin() + 3);
  return address;
}

}  // namespace app::daemon::lock
