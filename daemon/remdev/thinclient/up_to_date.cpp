/*
 * Decides whether a directory is up to date by generating its manifest anew and comparing it with
 * the stored text. The stored file is looked up and read first, so a missing or unreadable one
 * spares the generation. The line-by-line difference is worked out after a mismatch and serves the
 * debug log; it has no influence on the answer.
 */
#include "daemon/remdev/thinclient/up_to_date.h"

#include <set>

#include "daemon/remdev/thinclient/downloader_logger.h"
#include "kernel/base/whole_file.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {
namespace {

namespace fs = std::filesystem;

// Splits at \n, \r or \r\n: "a\r\n\nb" gives "a", "" and "b". The loop runs one step past the end
// to pick up a last line without a terminator, while a final terminator adds no empty line. Being
// a set, the result drops order and repeats.
std::set<std::string> lineSet(const std::string& text) {
  std::set<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i < text.size() || start < i) lines.insert(text.substr(start, i - start));
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  return lines;
}

std::string onlyIn(const std::set<std::string>& these, const std::set<std::string>& others, const char* what) {
  std::string listed;
  size_t count = 0;
  for (const auto& line : these) {
    if (others.contains(line)) continue;
    // The old count is tested, so no comma precedes the first item.
    if (count++) listed += ", ";
    listed += "'" + line + "'";
  }
  return std::to_string(count) + what + listed;
}

}  // namespace

bool FileManifestUtilFuncs::isUpToDate(const fs::path& root, const manifest::ManifestGenerator& manifestGenerator) {
  const auto& log = frontendDownloaderLogger();
  const fs::path manifest = root / manifest::ManifestGenerator::kManifestFileName;
  const std::string rootText = root.string();
  std::error_code error;
  // The error_code overload does not throw. Problems other than absence fall through to the read
  // below.
  const auto status = fs::status(manifest, error);
  if (status.type() == fs::file_type::not_found) {
    log->info("isUpToDate false for '" + rootText + "': manifest file " + manifest.string() + " does not exist");
    return false;
  }
  std::string stored;
  try {
    stored = quill::util::ReadWholeFile(manifest);
  } catch (const std::exception& failure) {
    log->warn("Cannot read manifest file " + manifest.string() + " for '" + rootText + "': " + failure.what());
    return false;
  }
  std::string generated;
  try {
    generated = manifestGenerator.generateManifest(root);
  } catch (const std::exception& failure) {
    log->warn("Cannot generate manifest for '" + rootText + "': " + failure.what());
    return false;
  }
  // The whole text counts, header included, so a stray final line feed is enough for a mismatch.
  if (stored == generated) {
    log->info("isUpToDate true for '" + rootText + "': manifest file " + manifest.string() + " contains actual information");
    return true;
  }
  log->info("isUpToDate false for '" + rootText + "': manifest file " + manifest.string() + " differs from on disk content");
  log->debug("on disk content:\n" + generated + "\nsaved manifest in " + manifest.string() + " content:\n" + stored);
  const auto onDisk = lineSet(generated);
  const auto saved = lineSet(stored);
  log->debug(onlyIn(onDisk, saved, " elements are present only on disk and not found in the manifest: "));
  log->debug(onlyIn(saved, onDisk, " elements are present only in the manifest and not found on disk: "));
  return false;
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
