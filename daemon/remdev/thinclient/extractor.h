#pragma once
// Unpacks a downloaded thin-client archive into a directory that does not exist yet, by extension:
// "gz" through `tar` (after every member header has been checked), "zip" and "sit" through the zip
// reader. A failed unpacking leaves no target behind and is reported as ArchiveExtractionException.

#include <filesystem>
#include <functional>

#include "kernel/runtime/task.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {

struct ExtractorUtilFuncs {
  static quill::runtime::Task<void> decompressArchive(std::filesystem::path archive, std::filesystem::path target);
  // Runs `block`; when it fails (cancellation included) logs, deletes the target and fails with
  // ArchiveExtractionException caused by the failure.
  static quill::runtime::Task<void> reportingError(std::filesystem::path archive, std::filesystem::path target,
                                                   std::function<quill::runtime::Task<void>()> block);
  // Refuses, before anything is written, a tar member with an absolute name or a ".." component, a
  // hard link to such a name, a symbolic link whose target leaves `target`, and device or pipe members.
  static void checkTarMembers(const std::filesystem::path& archive, const std::filesystem::path& target);
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
