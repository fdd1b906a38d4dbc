#pragma once
// The directory of the external-command bridge: created on first use by the bridge, removed once
// serving has stopped.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "ombrix/entry/lifecycle/io_error.h"

namespace ombrix::service {

// A failure and the path it concerns.
struct PathFailure {
  lifecycle::IoError error;
  std::string path;
};

class ExternalCliDirectory {
 public:
  // The directory, made on first use, owner-only: "external-cli" beside the agent's executable
  // (`executable`, or /proc/self/exe when empty) when that path is at most 86 bytes long and not
  // taken, else a new "ombrix-external-cli-XXXXXX" in $TMPDIR or /tmp. On Windows always such a new
  // directory, in the system's temporary directory.
  std::variant<std::filesystem::path, PathFailure> GetOrCreate(const std::filesystem::path& executable = {});
  void Set(std::filesystem::path directory);
  std::optional<std::filesystem::path> Get() const;

  // Removes the directory and everything in it, and forgets it; nothing to do when none was made.
  std::error_code Remove();

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> directory_;
};

// Serving's clean-up: the bridge directory (an ERROR event on failure), then, when asked, the
// agent's own executable; a failure of either does not stop the other.
void CleanUpAfterServing(ExternalCliDirectory& bridge, bool self_delete_on_exit);

}  // namespace ombrix::service
