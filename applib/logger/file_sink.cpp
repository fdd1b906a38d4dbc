// The log file sinks. spdlog's own open their file by a narrow name, which on Windows goes through the
// ANSI code page (a log folder under C:\Users\Jörg Жук would be another folder, or none); these open
// it through the path, and otherwise behave as spdlog's basic and rotating file sinks: the file is
// appended to, the folders above it are made when missing, and a rolling file rolls before a record
// that would take it past its size, while it holds anything: file.log becomes file.1.log, file.1.log
// becomes file.2.log, up to the last number kept, whose content goes.

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace app::logger {

namespace fs = std::filesystem;

namespace {

class PathFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `maxBytes` 0: the file never rolls.
  PathFileSink(fs::path file, size_t maxBytes, size_t maxFiles)
      : file_(std::move(file)), maxBytes_(maxBytes), maxFiles_(maxFiles) {
    open(false);
    size_ = sizeOnDisk();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    size_t size = size_ + formatted.size();
    // The size on disk is asked only then: a full disk that took nothing does not roll every record.
    if (maxBytes_ != 0 && size > maxBytes_) {
      out_.flush();
      if (sizeOnDisk() > 0) {
        roll();
        size = formatted.size();
      }
    }
    out_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    if (!out_) throw quill::util::IOException("Cannot write the log file " + quill::util::Utf8OfPath(file_));
    size_ = size;
  }

  void flush_() override { out_.flush(); }

 private:
  void open(bool truncate) {
    std::error_code ignored;  // a folder that cannot be made fails the open below
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ignored);
    out_.close();
    out_.clear();
    errno = 0;
    out_.open(file_, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
    if (out_) return;
    const std::string reason = errno != 0 ? ": " + std::generic_category().message(errno) : std::string();
    throw quill::util::IOException("Cannot open the log file " + quill::util::Utf8OfPath(file_) + reason);
  }

  size_t sizeOnDisk() const {
    std::error_code error;
    const auto size = fs::file_size(file_, error);
    return error ? 0 : static_cast<size_t>(size);
  }

  // file.log with index 0, file.<index>.log otherwise.
  fs::path numbered(size_t index) const {
    if (index == 0) return file_;
    fs::path name = file_.stem();
    name += quill::util::PathOfUtf8("." + std::to_string(index));
    name += file_.extension();
    return file_.parent_path() / name;
  }

  static bool replace(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::remove(target, error);
    error.clear();
    fs::rename(source, target, error);
    return !error;
  }

  void roll() {
    out_.close();
    for (size_t index = maxFiles_; index > 0; --index) {
      const fs::path source = numbered(index - 1);
      std::error_code missing;
      if (!fs::exists(source, missing)) continue;
      const fs::path target = numbered(index);
      if (replace(source, target)) continue;
      // Another program (a virus scanner, an indexer) may hold a file of Windows' for a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (replace(source, target)) continue;
      // The file starts again all the same, so that it never grows past its size.
      open(true);
      size_ = 0;
      throw quill::util::IOException("Cannot roll the log file " + quill::util::Utf8OfPath(source) + " to " +
                                     quill::util::Utf8OfPath(target));
    }
    open(true);
  }

  const fs::path file_;
  const size_t maxBytes_;
  const size_t maxFiles_;
  std::ofstream out_;
  size_t size_ = 0;
};

}  // namespace

spdlog::sink_ptr fileSink(const fs::path& file) { return std::make_shared<PathFileSink>(file, 0, 0); }

spdlog::sink_ptr rollingFileSink(const fs::path& file, size_t maxBytes, size_t maxFiles) {
  if (maxBytes == 0) throw quill::util::IllegalArgumentException("A rolling log file needs a size");
  return std::make_shared<PathFileSink>(file, maxBytes, maxFiles);
}

}  // namespace app::logger
