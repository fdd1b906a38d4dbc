#include "daemon/core/installation/rename_directory.h"

namespace app::daemon::installation {

namespace fs = std::filesystem;

void renameDirectory(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

EntryKind entryKind(const fs::path& at, std::error_code& error) {
  const auto status = fs::symlink_status(at, error);
  if (error == std::errc::no_such_file_or_directory) {
    error.clear();
    return EntryKind::Missing;
  }
  if (error) return EntryKind::Other;
  if (status.type() == fs::file_type::not_found) return EntryKind::Missing;
  return status.type() == fs::file_type::directory ? EntryKind::Directory : EntryKind::Other;
}

std::error_code removeEntry(const fs::path& at, EntryKind) {
  std::error_code error;
  fs::remove(at, error);
  return error;
}

}  // namespace app::daemon::installation
