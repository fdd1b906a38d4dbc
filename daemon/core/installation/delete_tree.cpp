#include "daemon/core/installation/rename_directory.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::installation {

namespace fs = std::filesystem;

void deleteTree(const fs::path& directory) {
  std::vector<std::string> failures;
  std::optional<std::error_code> shared;
  bool mixed = false;
  const auto failed = [&](const fs::path& at, const std::error_code& error) {
    failures.push_back(at.string() + ": " + error.message());
    if (!shared) shared = error;
    mixed = mixed || *shared != error;
  };
  // False when the entry stays; a directory whose entries could not all go is not tried itself, so
  // that its "not empty" does not hide the code of the entry that stayed.
  std::function<bool(const fs::path&)> remove = [&](const fs::path& at) {
    std::error_code error;
    const EntryKind kind = entryKind(at, error);
    if (error) {
      failed(at, error);
      return false;
    }
    if (kind == EntryKind::Missing) return true;
    bool emptied = true;
    if (kind == EntryKind::Directory) {
      std::error_code listError;
      for (fs::directory_iterator it(at, listError), end; !listError && it != end; it.increment(listError)) {
        emptied = remove(it->path()) && emptied;
      }
      if (listError) failed(at, listError);
      if (!emptied || listError) return false;
    }
    if (const std::error_code removal = removeEntry(at, kind)) {
      failed(at, removal);
      return false;
    }
    return true;
  };
  remove(directory);
  if (failures.empty()) return;
  std::string message = "Cannot delete " + directory.string() + ":";
  for (const auto& failure : failures) message += "\n" + failure;
  throw fs::filesystem_error(message, directory, mixed ? std::make_error_code(std::errc::io_error) : *shared);
}

}  // namespace app::daemon::installation
