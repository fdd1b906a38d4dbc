/*
 * Maps the three calls straight onto POSIX; truncation takes two, because ftruncate leaves the
 * file offset where it was.
 */
#include "daemon/remdev/logs/platform/archive_descriptor.h"

#include <unistd.h>

namespace app::daemon::products::larkspur::remDev::logs::platform {

long long writeSome(int fd, const char* data, size_t size) { return ::write(fd, data, size); }

bool truncateToStart(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

void closeDescriptor(int fd) { ::close(fd); }

}  // namespace app::daemon::products::larkspur::remDev::logs::platform
