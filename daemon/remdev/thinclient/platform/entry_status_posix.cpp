#include "daemon/remdev/thinclient/platform/entry_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform {

EntryStatus entryStatusOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("Cannot read attributes", path, std::error_code(errno, std::generic_category()));
  }
  const auto kind = S_ISLNK(info.st_mode)   ? EntryStatus::Kind::Link
                    : S_ISREG(info.st_mode) ? EntryStatus::Kind::File
                                            : EntryStatus::Kind::Other;
  return EntryStatus{kind, static_cast<uint32_t>(info.st_mode), static_cast<int64_t>(info.st_size),
                     static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000};
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform
