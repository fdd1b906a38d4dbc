#pragma once
// The system calls under unpacking: an archive opened by its native file name, and an unpacked
// entry's times.

#include <cstdint>
#include <filesystem>
#include <optional>

struct archive;

namespace app::archive::platform {

struct EntryTime {
  int64_t seconds = 0;
  long nanoseconds = 0;
};

// archive_read_open_filename with the path's own characters (wide on Windows).
int openArchiveFile(struct archive* reader, const std::filesystem::path& path);
// The entry's modification time, and its access time when it has one (else the access time stays);
// a link gets the times itself.
void setEntryTimes(const std::filesystem::path& path, std::optional<EntryTime> accessed, EntryTime modified);

}  // namespace app::archive::platform
