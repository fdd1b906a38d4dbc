// The directory rename on Windows: MoveFileExW without MOVEFILE_COPY_ALLOWED, so that a directory is
// never copied, and with the native error kept, so that access denied (5) stays apart from a sharing
// violation (32). The standard library's rename copies where it cannot move and keeps only an errno.
#include "daemon/core/installation/rename_directory.h"

#include <windows.h>

#include <system_error>

namespace app::daemon::installation {

void renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0) != 0) return;
  const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
  throw std::filesystem::filesystem_error("rename", from, to, error);
}

}  // namespace app::daemon::installation
