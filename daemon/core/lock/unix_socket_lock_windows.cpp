#include "daemon/core/lock/lock.h"

#include "kernel/base/errors.h"

namespace app::daemon::lock {

// Windows has no abstract socket addresses: its locks are named mutexes (DaemonLock::tryLock).
std::unique_ptr<HeldLock> DaemonLock::tryLockUnixSocket(const std::string& name) {
  throw quill::util::IllegalStateException("No abstract socket lock on Windows: " + name);
}

}  // namespace app::daemon::lock
