// The directory rename and the tree's removals on Windows, over the system's calls so that each
// failure keeps its native code: access denied (5) stays apart from a sharing violation (32), which the
// standard library folds into one errno. MoveFileExW goes without MOVEFILE_COPY_ALLOWED, so that a
// directory is never copied.
#include "daemon/core/installation/rename_directory.h"

#include <windows.h>

namespace app::daemon::installation {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

void renameDirectory(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0) != 0) return;
  throw fs::filesystem_error("rename", from, to, lastError());
}

EntryKind entryKind(const fs::path& at, std::error_code& error) {
  error.clear();
  const DWORD attributes = GetFileAttributesW(at.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::Missing;
    error = {static_cast<int>(code), std::system_category()};
    return EntryKind::Other;
  }
  // A junction or a directory link is removed as the entry it is, never walked into.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return EntryKind::Other;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::DirectoryLink : EntryKind::Directory;
}

std::error_code removeEntry(const fs::path& at, EntryKind kind) {
  const std::wstring name = at.wstring();
  const bool removed = kind != EntryKind::Other ? RemoveDirectoryW(name.c_str()) != 0 : DeleteFileW(name.c_str()) != 0;
  if (removed) return {};
  const std::error_code error = lastError();
  if (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND) return {};
  return error;
}

}  // namespace app::daemon::installation
