#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it at the end
// of its scope, whatever its permissions then. The prefix is UTF-8 text.

#include "kernel/base/native_text.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace app::daemon::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmora-test-") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / quill::util::PathOfUtf8(prefix + std::to_string(rd()) + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code code;
    // A test may have taken the directory's own permissions away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, code);
    std::filesystem::remove_all(path_, code);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace app::daemon::testing
