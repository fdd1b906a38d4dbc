#include "daemon/remdev/thinclient/extractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stop_token>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/downloader_logger.h"
#include "daemon/toolagent/archive/archive.h"
#include "daemon/toolagent/archive/platform/entry_files.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/job.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using quill::runtime::Task;
using quill::util::IOException;

struct ReaderCloser {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

bool escapes(const fs::path& name) {
  if (name.is_absolute() || name.has_root_directory()) return true;
  for (const auto& part : name) {
    if (part == "..") return true;
  }
  return false;
}

std::string extensionOf(const fs::path& archive) {
  const std::string name = archive.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Unpacks a zip archive on this thread; cancelling the calling task stops it between entries.
Task<void> unpackZipInterruptibly(fs::path archive, fs::path target) {
  auto stop = std::make_shared<std::stop_source>();
  const rt::Context context = co_await rt::CurrentContext();
  rt::Disposable registration;
  if (context.job()) registration = context.job()->InvokeOnCancelling([stop](std::exception_ptr) { stop->request_stop(); });
  std::exception_ptr failure;
  try {
    app::archive::ZipFuncs::unpackZip(archive, target, stop->get_token());
  } catch (...) {
    failure = std::current_exception();
  }
  registration.Dispose();
  if (failure) std::rethrow_exception(failure);
}

struct archive* tarReader() {
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  archive_read_support_format_gnutar(reader);
  return reader;
}

// Every member header of an opened reader against the rules of checkTarMembers.
void checkMembers(struct archive* reader, const std::string& archiveName, const fs::path& target) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return;
    if (status < ARCHIVE_WARN) {
      throw IOException("Cannot read tar archive " + archiveName + ": " + archive_error_string(reader));
    }
    // The names as UTF-8 where the archive tells their encoding; the locale's form (bytes) otherwise.
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const std::string name = utf8 ? utf8 : archive_entry_pathname(entry);
    const auto outside = [&] {
      return IOException("Entry '" + name + "' is outside of the target dir '" + quill::util::Utf8OfPath(target) + "'");
    };
    if (escapes(name)) throw outside();
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink && escapes(hardlink)) throw outside();
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* linked = archive_entry_symlink_utf8(entry) ? archive_entry_symlink_utf8(entry) : archive_entry_symlink(entry);
      const fs::path link = quill::util::PathOfUtf8(linked ? linked : "");
      const fs::path placed = target / quill::util::PathOfUtf8(name);
      if (link.is_absolute() || !app::archive::isInside(target, placed.parent_path() / link)) throw outside();
    } else if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
      throw IOException("Entry '" + name + "' is a special file");
    }
  }
}

}  // namespace

void ExtractorUtilFuncs::checkTarMembers(const fs::path& archive, const fs::path& target) {
  std::unique_ptr<struct archive, ReaderCloser> reader(tarReader());
  if (app::archive::platform::openArchiveFile(reader.get(), archive) != ARCHIVE_OK) {
    throw IOException("Cannot read tar archive " + archive.string() + ": " + archive_error_string(reader.get()));
  }
  checkMembers(reader.get(), archive.string(), target);
}

bool ExtractorUtilFuncs::isTarArchive(const fs::path& archive) { return lowerAscii(extensionOf(archive)) == "gz"; }

Task<void> ExtractorUtilFuncs::reportingError(fs::path archive, fs::path target, std::function<Task<void>()> block) {
  std::exception_ptr failure;
  try {
    co_await block();
  } catch (...) {  // a cancellation too ends as an extraction failure, which keeps it as its cause
    failure = std::current_exception();
  }
  if (!failure) co_return;
  frontendDownloaderLogger()->error("Failed to extract archive " + archive.string() + " to " + target.string(), failure);
  std::error_code error;
  fs::remove_all(target, error);
  ArchiveExtractionException reported("Failed to extract archive " + archive.string(), archive, failure);
  if (error) {
    reported.addSuppressed(
        std::make_exception_ptr(IOException("Cannot delete " + target.string() + ": " + error.message())));
  }
  throw reported;
}

Task<void> ExtractorUtilFuncs::decompressArchive(fs::path archive, fs::path target, std::optional<std::exception_ptr> checkedMembers) {
  if (fs::exists(target)) {
    throw quill::util::IllegalStateException(target.string() + " already exists, refusing to extract to it");
  }
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const std::string extension = extensionOf(archive);
  const std::string kind = lowerAscii(extension);
  std::function<Task<void>()> unpack;
  if (kind == "gz") {
    unpack = [archive, target, checkedMembers]() -> Task<void> {
      if (!checkedMembers) checkTarMembers(archive, target);
      if (checkedMembers && *checkedMembers) std::rethrow_exception(*checkedMembers);
      fs::create_directories(target);
      co_await app::archive::TarFuncs::untar(archive, target);
    };
  } else if (kind == "zip" || kind == "sit") {
    unpack = [archive, target]() -> Task<void> { co_await unpackZipInterruptibly(archive, target); };
  } else {
    throw UnsupportedArchiveFormatException("Unsupported archive extension: " + extension, archive);
  }
  co_await reportingError(archive, target, unpack);
}

namespace {
constexpr size_t kMostQueued = 8u << 20;
}  // namespace

TarMemberStreamCheck::TarMemberStreamCheck(fs::path archive, fs::path target)
    : archive_(std::move(archive)), target_(std::move(target)), thread_([this] { run(); }) {}

TarMemberStreamCheck::~TarMemberStreamCheck() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void TarMemberStreamCheck::feed(std::string_view bytes, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return finished_ || queued_ < kMostQueued; });
  if (finished_ || ended_ || stop.stop_requested()) return;
  queue_.emplace_back(bytes);
  queued_ += bytes.size();
  changed_.notify_all();
}

std::exception_ptr TarMemberStreamCheck::verdict() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_; });
  return failure_;
}

bool TarMemberStreamCheck::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
  if (queue_.empty()) return false;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= current_.size();
  changed_.notify_all();
  return true;
}

void TarMemberStreamCheck::run() {
  auto read = [](struct archive*, void* self, const void** buffer) -> la_ssize_t {
    auto* check = static_cast<TarMemberStreamCheck*>(self);
    if (!check->next()) return 0;
    *buffer = check->current_.data();
    return static_cast<la_ssize_t>(check->current_.size());
  };
  std::exception_ptr failure;
  try {
    std::unique_ptr<struct archive, ReaderCloser> reader(tarReader());
    if (archive_read_open(reader.get(), this, nullptr, read, nullptr) != ARCHIVE_OK) {
      throw IOException("Cannot read tar archive " + archive_.string() + ": " + archive_error_string(reader.get()));
    }
    checkMembers(reader.get(), archive_.string(), target_);
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  failure_ = failure;
  finished_ = true;
  queue_.clear();
  queued_ = 0;
  changed_.notify_all();
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
