#include "daemon/toolagent/archive/platform/entry_files.h"

#include <archive.h>
#include <windows.h>

namespace app::archive::platform {

namespace {

// 100-nanosecond intervals since 1601, as Windows counts file times.
FILETIME FileTimeOf(EntryTime time) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  const auto ticks = static_cast<uint64_t>((time.seconds + kSecondsFrom1601To1970) * 10000000 + time.nanoseconds / 100);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

int openArchiveFile(struct archive* reader, const std::filesystem::path& path) {
  return archive_read_open_filename_w(reader, path.c_str(), 65536);
}

void setEntryTimes(const std::filesystem::path& path, std::optional<EntryTime> accessed, EntryTime modified) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const FILETIME modifiedTime = FileTimeOf(modified);
  FILETIME accessedTime{};
  if (accessed) accessedTime = FileTimeOf(*accessed);
  ::SetFileTime(file, nullptr, accessed ? &accessedTime : nullptr, &modifiedTime);
  ::CloseHandle(file);
}

}  // namespace app::archive::platform
