#include "daemon/remdev/thinclient/platform/entry_status.h"

#include <windows.h>

#include <system_error>

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform {

EntryStatus entryStatusOf(const std::filesystem::path& path) {
  // The attributes of a reparse point are its own: a link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    throw std::filesystem::filesystem_error("Cannot read attributes", path,
                                            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  const auto kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryStatus::Kind::Link
                    : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryStatus::Kind::Other
                                                                            : EntryStatus::Kind::File;
  constexpr int64_t kMillisFrom1601To1970 = 11644473600000;
  const int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  const int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return EntryStatus{kind, 0, size, ticks / 10000 - kMillisFrom1601To1970};
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform
