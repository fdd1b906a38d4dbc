#pragma once
// Temporary files and directories with unique names (a prefix, 6 random letters and digits, a
// suffix), and the registry of those to delete when the agent's serving ends.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::tree {

struct TemporaryRequest {
  std::optional<std::string> parent_directory;  // absent: TMPDIR when set, else /tmp
  std::string prefix, suffix;
  bool directory = false;
};

// The failed creation: the directory as chosen (not made absolute), and the cause. `not_found` marks
// a missing directory, which is answered as not-a-directory.
struct TemporaryFailure {
  std::string directory;
  files::IoFailure cause;
  std::string text;  // the cause's text, with the attempted path when one was tried
};

// Makes the entry (exclusive creation, file mode 0600 and directory mode 0777 before the umask);
// its absolute path.
std::variant<std::string, TemporaryFailure> CreateTemporaryEntry(const TemporaryRequest& request);

class TemporaryEntries {
 public:
  TemporaryEntries() = default;
  TemporaryEntries(const TemporaryEntries&) = delete;
  TemporaryEntries& operator=(const TemporaryEntries&) = delete;
  ~TemporaryEntries() { DeleteAll(); }

  void Add(std::string path, bool directory);
  // Removes every registered entry (a directory with its content, links never followed), logging
  // the ones that cannot be removed; the registry is empty afterwards.
  void DeleteAll();

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, bool>> entries_;
};

}  // namespace ombrix::service::tree
