#pragma once
// The manifest of an unpacked installation, ".manifest.txt" in its root: every file and symbolic link
// with its size, Unix mode and (optionally) modification time, sorted by UTF-16 code units, under a
// first line that holds a salted SHA-256 of the list. Empty directories leave no trace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "applib/os/os.h"
#include "daemon/remdev/thinclient/platform/entry_status.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::manifest {

struct ManifestGeneratorConfiguration {
  bool modifiedDateInManifestIncluded = true;
  bool operator==(const ManifestGeneratorConfiguration&) const = default;
};
std::string toString(const ManifestGeneratorConfiguration& configuration);

class ManifestFileVisitor {
 public:
  enum class EntryType { FILE, DIR, SYMLINK };
  struct FileAttributes {
    int32_t mode = 0;
    int64_t lastModifiedMillis = 0;
    int64_t size = 0;
    bool operator==(const FileAttributes&) const = default;
  };

  ManifestFileVisitor(std::filesystem::path targetDir, bool modifiedDateIncluded, app::os::Os os);

  // Real directories are walked into and get no line.
  void preVisitDirectory(const std::filesystem::path& dir);
  void visitFile(const std::filesystem::path& entry);
  FileAttributes readAttributesNoFollowLinks(const std::filesystem::path& path) const;
  void addManifestEntry(const std::string& path, EntryType type, int32_t mode, int64_t size, int64_t lastModifiedMillis);
  std::string generateHash() const;

 private:
  std::string relativeText(const std::filesystem::path& path) const;
  FileAttributes attributesOf(const downloader::platform::EntryStatus& status) const;

  std::filesystem::path targetDir_;
  std::vector<std::string> lines_;
  bool modifiedDateIncluded_;
  app::os::Os os_;
};

class ManifestGenerator {
 public:
  static constexpr const char* kManifestFileName = ".manifest.txt";

  explicit ManifestGenerator(ManifestGeneratorConfiguration configuration, app::os::Os os = app::os::currentOs())
      : configuration_(configuration), os_(os) {}

  // IllegalArgumentException for a target that is no directory; ManifestGenerationException otherwise.
  std::string generateManifest(const std::filesystem::path& targetDir) const;
  void generateAndWriteManifestToDisk(const std::filesystem::path& targetDir) const;
  const ManifestGeneratorConfiguration& configuration() const { return configuration_; }

 private:
  ManifestGeneratorConfiguration configuration_;
  app::os::Os os_;
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::manifest
