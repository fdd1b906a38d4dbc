#pragma once
// An entry's kind and attributes as lstat gives them, a final link read itself.

#include <cstdint>
#include <filesystem>

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform {

struct EntryStatus {
  enum class Kind { File, Link, Other };
  Kind kind = Kind::Other;
  uint32_t mode = 0;  // the POSIX mode bits; 0 on Windows
  int64_t size = 0;
  int64_t modifiedMillis = 0;
};

// filesystem_error "Cannot read attributes" when the entry cannot be read.
EntryStatus entryStatusOf(const std::filesystem::path& path);

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform
