#pragma once
// The directory of the external-command bridge: created on first use by the bridge, removed once
// serving has stopped.

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace ombrix::service {

class ExternalCliDirectory {
 public:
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
