#pragma once
// The agent command resolution of the Windows back end (PATH, PATHEXT, batch launchers), over a
// seam of the few file questions it asks, so that it runs and is tested anywhere.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brume::session::windows_command {

class Files {
 public:
  virtual ~Files() = default;
  // A regular file, or a link to one; not a directory.
  virtual bool is_file(const std::string& path) const = 0;
  // At most `limit` bytes of the file, or none when it cannot be read.
  virtual std::optional<std::string> read_prefix(const std::string& path, size_t limit) const = 0;
};

enum class ErrorKind { InvalidInput, NotFound, Unsupported };
struct Resolved {
  bool ok = false;
  std::vector<std::string> argv;
  ErrorKind kind = ErrorKind::NotFound;
  std::string message;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

Resolved resolve_agent_command(const std::vector<std::string>& command, const Environment& env,
                               const std::string& cwd, const Files& files);

}  // namespace brume::session::windows_command
