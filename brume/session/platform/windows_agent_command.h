#pragma once
// The agent command resolution of the Windows back end (PATH, PATHEXT, batch launchers), over a
// seam of the few file questions it asks, so that it runs and is tested anywhere.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/platform/windows_text.h"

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

// The same over Windows texts (the command, the environment and the directory as the system gives
// them): worked on as WTF-8, so that an unpaired surrogate in an argument reaches the agent as it was.
struct ResolvedWide {
  bool ok = false;
  std::vector<windows_text::Wide> argv;
  ErrorKind kind = ErrorKind::NotFound;
  std::string message;
};
ResolvedWide resolve_agent_command(const std::vector<windows_text::Wide>& command, const windows_text::WidePairs& env,
                                   const windows_text::Wide& cwd, const Files& files);

// What `run` makes of the early check before it starts a supervisor: only a command it can never
// start (a batch file it cannot see through) refuses the start, as "unsupported_command".
std::optional<CommandError> launch_refusal(const ResolvedWide& resolved);

// "cannot start `<command>`: <message>" (code "agent_start") of a supervisor whose agent does not start.
CommandError agent_start_error(const std::vector<windows_text::Wide>& command, const std::string& message);

}  // namespace brume::session::windows_command
