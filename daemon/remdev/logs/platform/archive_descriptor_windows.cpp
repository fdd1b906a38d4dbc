/*
 * Maps the three calls onto the Windows runtime, which limits a single write and reports a failed
 * resize in its own way.
 */
#include "daemon/remdev/logs/platform/archive_descriptor.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace app::daemon::products::larkspur::remDev::logs::platform {

// The runtime's _write takes an unsigned int count.
long long writeSome(int fd, const char* data, size_t size) {
  // A larger size is cut to INT_MAX, the highest count _write can return; the caller's loop writes
  // the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, INT_MAX)));
}

bool truncateToStart(int fd) {
  const errno_t failure = ::_chsize_s(fd, 0);
  // _chsize_s hands back its error code, which callers expect in errno.
  if (failure != 0) {
    errno = failure;
    return false;
  }
  return ::_lseeki64(fd, 0, SEEK_SET) == 0;
}

void closeDescriptor(int fd) { ::_close(fd); }

}  // namespace app::daemon::products::larkspur::remDev::logs::platform
