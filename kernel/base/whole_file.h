#pragma once
// Files read whole, as bytes.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "kernel/base/errors.h"

namespace quill::util {

// A file that could not be read whole. The message is "<path>: <system reason>"; the code tells a
// missing file from the other failures, and opened() a failure while reading from one at opening.
class FileReadException : public IOException {
 public:
  FileReadException(const std::filesystem::path& path, std::error_code code, bool opened)
      : IOException(path.string() + ": " + code.message()), code_(code), opened_(opened) {}

  const std::error_code& code() const noexcept { return code_; }
  bool opened() const noexcept { return opened_; }
  bool missing() const noexcept { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::error_code code_;
  bool opened_;
};

// The bytes of the file at `path`. Throws a FileReadException when it cannot be opened or read to
// its end (a directory opens but does not read). The file is not inherited by child processes.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
#if defined(_WIN32)
  constexpr const wchar_t* kMode = L"rbN";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::_wfopen(path.c_str(), kMode), &std::fclose);
#else
  constexpr const char* kMode = "rbe";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), kMode), &std::fclose);
#endif
  if (!file) throw FileReadException(path, std::error_code(errno, std::generic_category()), false);
  std::string bytes;
  // Room for the size the file has now, so that a large file is not copied again as the text grows (a
  // file that grows meanwhile is still read to its end).
  std::error_code sizeUnknown;
  if (const auto size = std::filesystem::file_size(path, sizeUnknown); !sizeUnknown) bytes.reserve(size);
  char buffer[65536];
  for (;;) {
    const size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, count);
    if (count == sizeof buffer) continue;
    if (std::ferror(file.get())) throw FileReadException(path, std::error_code(errno, std::generic_category()), true);
    return bytes;
  }
}

}  // namespace quill::util
