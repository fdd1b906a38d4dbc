#include "daemon/core/server/platform/touch_file.h"

#include <system_error>

namespace app::daemon::server::platform {

namespace fs = std::filesystem;

bool touchFile(const fs::path& file) {
  std::error_code error;
  fs::last_write_time(file, fs::file_time_type::clock::now(), error);
  if (!error) return true;
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return false;
  throw std::system_error(error, "utime " + file.string());
}

}  // namespace app::daemon::server::platform
