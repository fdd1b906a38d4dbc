#pragma once
// Reads a whole file without ever blocking on it: the file is opened non-blocking and only a regular
// file is read, so a FIFO, a device or a socket at the path gives an error instead of a wait.

#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "brume/ide/core/io_error.h"

namespace brume::core {

struct FileRead {
  bool missing = false;           // the path names nothing
  std::optional<IoError> error;   // any other failure
  std::string bytes;
};

struct FileReadOptions {
  bool follow_links = true;
  // A check of the opened file's attributes before the regular-file test: a text refuses the file.
  std::function<std::optional<std::string>(const struct stat&)> check;
};

FileRead read_regular_file(const std::string& path, const FileReadOptions& options = {});

}  // namespace brume::core
