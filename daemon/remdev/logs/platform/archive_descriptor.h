#pragma once
// The archive file's descriptor calls, which differ between the C runtimes: POSIX's write, ftruncate,
// lseek and close, and the Windows runtime's _write, _chsize_s, _lseeki64 and _close. Failures return
// false with errno set.

#include <cstddef>

namespace app::daemon::products::larkspur::remDev::logs::platform {

// Writes up to `size` bytes; the count written, or -1 with errno set.
long long writeSome(int fd, const char* data, size_t size);

// Empties the file and moves the descriptor to its start.
bool truncateToStart(int fd);

void closeDescriptor(int fd);

}  // namespace app::daemon::products::larkspur::remDev::logs::platform
