#pragma once
// Unpacking downloaded archives into a directory: gzip-compressed tar archives through the system's
// `tar`, zip archives entry by entry with every entry and link target kept inside the target.

#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "kernel/runtime/task.h"

namespace app::archive {

struct TarFuncs {
  // Runs "tar --no-same-owner -xzf <archive> -C <target>"; the target must exist. A non-zero exit is
  // an IOException naming both paths, the exit code and tar's output ("<empty>" when unreadable).
  static quill::runtime::Task<void> untar(std::filesystem::path archive, std::filesystem::path target);
};

struct ZipFuncs {
  // Blocking. Creates directories as entries need them; symbolic links on Unix; times and permissions
  // of the entries. A stop request is honoured between entries (CancellationException). What was
  // written before a failure stays.
  static void unpackZip(const std::filesystem::path& zip, const std::filesystem::path& target, std::stop_token stop = {});
  // The lexically normalised place of `entryName` inside `target`; IOException when it lies outside.
  static std::filesystem::path ensureRelativePathInside(const std::filesystem::path& target, const std::string& entryName);
  static std::filesystem::perms permissionsFromMode(int mode);
};

// One header of a zip file's central directory, as far as unpacking needs it.
struct ZipCentralEntry {
  static constexpr int kUnixHost = 3;
  std::string name;
  int hostSystem = 0;  // the high byte of "version made by"
  uint32_t externalAttributes = 0;
  // The upper 16 bits of the external attributes for an entry made on Unix; 0 for any other host.
  int unixMode() const;
  bool isSymbolicLink() const;
};
// The central directory's headers in order; IOException for a file that is no zip.
std::vector<ZipCentralEntry> readZipCentralDirectory(const std::filesystem::path& zip);

// Whether `path` (lexically normalised) is `directory` or lies below it, by whole components.
bool isInside(const std::filesystem::path& directory, const std::filesystem::path& path);

}  // namespace app::archive
