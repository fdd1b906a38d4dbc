#pragma once
// Unpacks a downloaded thin-client archive into a directory that does not exist yet, by extension:
// "gz" through `tar` (after every member header has been checked), "zip" and "sit" through the zip
// reader. A failed unpacking leaves no target behind and is reported as ArchiveExtractionException.

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kernel/runtime/task.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {

struct ExtractorUtilFuncs {
  // `checkedMembers`: the verdict of a member check made ahead (TarMemberStreamCheck) for a "gz"
  // archive, taken in place of reading the archive's headers once more; ignored for zip archives.
  static quill::runtime::Task<void> decompressArchive(std::filesystem::path archive, std::filesystem::path target,
                                                      std::optional<std::exception_ptr> checkedMembers = std::nullopt);
  // Runs `block`; when it fails (cancellation included) logs, deletes the target and fails with
  // ArchiveExtractionException caused by the failure.
  static quill::runtime::Task<void> reportingError(std::filesystem::path archive, std::filesystem::path target,
                                                   std::function<quill::runtime::Task<void>()> block);
  // Refuses, before anything is written, a tar member with an absolute name or a ".." component, a
  // hard link to such a name, a symbolic link whose target leaves `target`, and device or pipe members.
  static void checkTarMembers(const std::filesystem::path& archive, const std::filesystem::path& target);
  // An archive that goes through `tar` (its extension is "gz", in any letter case).
  static bool isTarArchive(const std::filesystem::path& archive);
};

// The member check of checkTarMembers over a gzip-compressed tar archive whose bytes are handed over
// as they arrive (while it downloads), on a thread of its own, so the archive is not inflated once
// more before tar runs. feed() waits while more than a few MiB are queued, or returns at once when the
// check has ended.
class TarMemberStreamCheck {
 public:
  TarMemberStreamCheck(std::filesystem::path archive, std::filesystem::path target);
  ~TarMemberStreamCheck();  // abandons an unfinished check and joins its thread
  TarMemberStreamCheck(const TarMemberStreamCheck&) = delete;
  TarMemberStreamCheck& operator=(const TarMemberStreamCheck&) = delete;

  void feed(std::string_view bytes, const std::stop_token& stop);
  // The end of the archive: waits for the check; the failure, or none when every member passed.
  std::exception_ptr verdict();

 private:
  void run();
  // The next queued bytes into `current_`; false at the end of input.
  bool next();

  std::filesystem::path archive_;
  std::filesystem::path target_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool ended_ = false;     // no more input
  bool finished_ = false;  // the check has its verdict
  std::exception_ptr failure_;
  std::string current_;
  std::thread thread_;
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
