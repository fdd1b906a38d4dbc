#include "daemon/core/server/platform/touch_file.h"

#include <windows.h>

#include <system_error>

namespace app::daemon::server::platform {

bool touchFile(const std::filesystem::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    throw std::system_error(static_cast<int>(code), std::system_category(), "open " + file.string());
  }
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const bool set = ::SetFileTime(handle, nullptr, nullptr, &now) != 0;
  const DWORD code = set ? 0 : ::GetLastError();
  ::CloseHandle(handle);
  if (!set) throw std::system_error(static_cast<int>(code), std::system_category(), "SetFileTime " + file.string());
  return true;
}

}  // namespace app::daemon::server::platform
