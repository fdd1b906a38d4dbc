/*
 * Tells a refusal by the macOS privacy protection from other reasons why a file can't be read, by
 * opening it and looking at the error number.
 */
#include "daemon/os/mac/mac_desktop.h"

#include "applib/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace app::daemon::os::mac {

using app::daemon::os::LastNativeErrorException;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& fileAccessLog() {
  static const auto logger = app::logger::taggedLogger("MacFileAccess");
  return logger;
}

}  // namespace

bool MacFileAccess::isReadDeniedByTccSafe(const fs::path& path) {
  try {
    // With O_NONBLOCK, opening a pipe for reading returns at once even without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    // Built directly after the failed open, because the logging below could change errno.
    const LastNativeErrorException failure("open");
    fileAccessLog()->debug("Cannot open '" + path.string() + "': " + failure.what());
    // Ordinary permission bits give EACCES and a missing file ENOENT; both answer false.
    return failure.errorCode == EPERM;
  } catch (...) {  // not a coroutine: the check answers "not denied" whatever failed
    fileAccessLog()->error("Failed to check the read access to '" + path.string() + "'", std::current_exception());
    return false;
  }
}

}  // namespace app::daemon::os::mac
