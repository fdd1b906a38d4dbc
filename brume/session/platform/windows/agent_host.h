#pragma once
// Windows: the agent command of a session resolved through PATH, PATHEXT and batch launchers on the
// real file system, checked early by `run` and started by the supervisor. Compiled against the
// Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/platform/windows/agent_console.h"
#include "brume/session/platform/windows_agent_command.h"

namespace brume::session::windows {

// The file questions of the resolution, asked of the system.
class SystemFiles : public windows_command::Files {
 public:
  bool is_file(const std::string& path) const override;
  std::optional<std::string> read_prefix(const std::string& path, size_t limit) const override;
};

windows_text::WidePairs process_environment();
std::optional<windows_text::Wide> current_directory();

// `run`, before it starts a supervisor: a CommandError for a command that can never be started.
std::optional<CommandError> check_agent_command(const std::vector<windows_text::Wide>& command);

struct HostAgent {
  AgentConsole console;
  std::vector<windows_text::Wide> argv;  // as started
};
// The supervisor: the agent's environment (this process's with the session's two variables), the
// command resolved against it and the working directory, then started in the pseudo console.
Result<HostAgent, CommandError> start_session_agent(const ConPty& conpty, const std::vector<windows_text::Wide>& command,
                                                    const windows_text::Wide& id, const windows_text::Wide& dir,
                                                    uint16_t cols, uint16_t rows);

}  // namespace brume::session::windows
