#pragma once
// The agent in a pseudo-terminal: start, resize, redraw, soft stop, hard stop and its exit.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brume/session/console_redraw.h"
#include "brume/session/errors.h"
#include "brume/session/host_loop.h"

namespace brume::session {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The pseudo-terminal's control side while it is open; empty once closed, for good.
struct ConsoleSlot {
  std::mutex mutex;
  int fd = -1;
  pid_t group = -1;
};

struct AgentProcess {
  pid_t pid = -1;
};

struct StartedAgent {
  AgentProcess process;
  std::shared_ptr<ConsoleSlot> slot;
  int input_fd = -1;   // written by "console-writer"
  int output_fd = -1;  // read by "console-reader"
};

// The supervisor's end of a pseudo-terminal descriptor, for one console thread; closes it when dropped.
std::unique_ptr<ConsoleEnd> descriptor_console_end(int fd);

// Makes this process the reaper of the agent's orphaned descendants.
void become_subreaper();
IoResult<StartedAgent> start_agent(const std::vector<std::string>& argv, const Environment& env, uint16_t cols,
                                   uint16_t rows, mode_t agent_umask);
IoStatus resize_console(ConsoleSlot& slot, uint16_t cols, uint16_t rows);
// The soft stop: SIGTERM to the agent's group; the slot is emptied.
void close_console(ConsoleSlot& slot);
void redraw_console(const std::shared_ptr<ConsoleSlot>& slot, const std::shared_ptr<ConsoleSize>& size);
// The hard stop: SIGKILL to the agent's group and to every descendant re-parented to this process.
void terminate_agent(const AgentProcess& agent);
// Waits for the agent's end, reaping re-parented descendants on the way: its exit code (128 + n
// for a death by signal n), or none when the wait failed.
std::optional<uint32_t> wait_agent_exit(const AgentProcess& agent);

// The agent's environment: this process's, less any case-insensitive BRUME_SESSION_ID and
// BRUME_SESSION_DIR, then those two with the session's values.
Environment agent_environment(const Environment& own, const std::string& id, const std::string& dir);
Environment process_environment();

}  // namespace brume::session
