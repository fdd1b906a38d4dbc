#include "daemon/toolagent/archive/platform/entry_files.h"

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace app::archive::platform {

int openArchiveFile(struct archive* reader, const std::filesystem::path& path) {
  return archive_read_open_filename(reader, path.c_str(), 65536);
}

void setEntryTimes(const std::filesystem::path& path, std::optional<EntryTime> accessed, EntryTime modified) {
  struct timespec times[2];
  times[0] = accessed ? timespec{accessed->seconds, accessed->nanoseconds} : timespec{0, UTIME_OMIT};
  times[1] = {modified.seconds, modified.nanoseconds};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace app::archive::platform
