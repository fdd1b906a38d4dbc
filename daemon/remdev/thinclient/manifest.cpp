#include "daemon/remdev/thinclient/manifest.h"

#include <algorithm>
#include <fstream>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/download_info.h"
#include "daemon/remdev/thinclient/downloader_logger.h"
#include "kernel/base/utf8.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::manifest {
namespace {

namespace fs = std::filesystem;

// Fixed for every manifest this program writes or checks: changing it reinstalls every build.
constexpr std::string_view kSalt = "5b0e8c3a-91d4-4f27-b6e2-7a1c9d3f0e58";

std::u16string utf16(std::string_view text) {
  std::u16string out;
  quill::util::ForEachUtf16Unit(text, [&](uint32_t unit) { out += static_cast<char16_t>(unit); });
  return out;
}

std::string octal(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::string toString(const ManifestGeneratorConfiguration& configuration) {
  return std::string("ManifestGeneratorConfiguration(modifiedDateInManifestIncluded=") +
         (configuration.modifiedDateInManifestIncluded ? "true" : "false") + ")";
}

ManifestFileVisitor::ManifestFileVisitor(fs::path targetDir, bool modifiedDateIncluded, app::os::Os os)
    : targetDir_(std::move(targetDir)), modifiedDateIncluded_(modifiedDateIncluded), os_(os) {}

std::string ManifestFileVisitor::relativeText(const fs::path& path) const {
  std::string text = path.lexically_relative(targetDir_).generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void ManifestFileVisitor::preVisitDirectory(const fs::path&) {}

void ManifestFileVisitor::visitFile(const fs::path& entry) {
  if (entry.filename() == ManifestGenerator::kManifestFileName) return;
  // One read for an entry's kind and attributes alike.
  const auto info = downloader::platform::entryStatusOf(entry);
  using Kind = downloader::platform::EntryStatus::Kind;
  EntryType type;
  if (info.kind == Kind::Link) {
    type = EntryType::SYMLINK;
  } else if (info.kind == Kind::File) {
    type = EntryType::FILE;
  } else {
    throw quill::util::IllegalStateException("Unknown file for " + entry.string());
  }
  const FileAttributes attributes = attributesOf(info);
  addManifestEntry(relativeText(entry), type, attributes.mode, attributes.size, attributes.lastModifiedMillis);
}

ManifestFileVisitor::FileAttributes ManifestFileVisitor::readAttributesNoFollowLinks(const fs::path& path) const {
  return attributesOf(downloader::platform::entryStatusOf(path));
}

ManifestFileVisitor::FileAttributes ManifestFileVisitor::attributesOf(const downloader::platform::EntryStatus& status) const {
  const int32_t mode = os_ == app::os::Os::Windows ? 0 : static_cast<int32_t>(status.mode);
  return FileAttributes{mode, status.modifiedMillis, status.size};
}

void ManifestFileVisitor::addManifestEntry(const std::string& path, EntryType type, int32_t mode, int64_t size,
                                           int64_t lastModifiedMillis) {
  const std::string time = modifiedDateIncluded_ ? std::to_string(lastModifiedMillis / 1000) : "N/A";
  switch (type) {
    case EntryType::FILE:
      lines_.push_back(path + " F " + octal(mode) + " " + std::to_string(size) + " " + time);
      break;
    case EntryType::SYMLINK:
      lines_.push_back(path + " L " + std::to_string(size) + " " + time);
      break;
    case EntryType::DIR:
      lines_.push_back(path + "/ D " + octal(mode));
      break;
  }
}

std::string ManifestFileVisitor::generateHash() const {
  std::vector<std::pair<std::u16string, const std::string*>> keyed;
  keyed.reserve(lines_.size());
  for (const auto& line : lines_) keyed.emplace_back(utf16(line), &line);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i) body += '\n';
    body += *keyed[i].second;
  }
  return utils::sha256Hex(std::string(kSalt) + body) + "\n" + body;
}

std::string ManifestGenerator::generateManifest(const fs::path& targetDir) const {
  if (!fs::is_directory(targetDir)) {
    throw quill::util::IllegalArgumentException(targetDir.string() + " is not a directory");
  }
  try {
    ManifestFileVisitor visitor(targetDir, configuration_.modifiedDateInManifestIncluded, os_);
    for (auto it = fs::recursive_directory_iterator(targetDir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) {
        visitor.preVisitDirectory(it->path());
      } else {
        visitor.visitFile(it->path());
      }
    }
    return visitor.generateHash();
  } catch (...) {
    const std::string message = "Failed to generate manifest for " + targetDir.string();
    frontendDownloaderLogger()->error(message, std::current_exception());
    throw ManifestGenerationException(message, targetDir, std::current_exception());
  }
}

void ManifestGenerator::generateAndWriteManifestToDisk(const fs::path& targetDir) const {
  const std::string text = generateManifest(targetDir);
  const fs::path file = targetDir / kManifestFileName;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    const auto failure = std::make_exception_ptr(quill::util::IOException("Cannot write " + file.string()));
    frontendDownloaderLogger()->error("Failed to write manifest to " + targetDir.string() + "/" + kManifestFileName, failure);
    throw ManifestGenerationException("Failed to write manifest to " + targetDir.string(), targetDir, failure);
  }
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::manifest
