#pragma once
// The `hook` command: hands an agent's hook event to the IDE and prints its answer. The flow is
// portable; a back end gives standard input and output, the environment and the supervisor's socket.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "brume/session/cli.h"
#include "brume/session/session_frames.h"

namespace brume::session {

class HookSteps {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // One read of standard input: 0 at its end, none on an error. It runs on a thread of its own that
  // may outlive the command, so it holds nothing of the steps.
  using InputRead = std::function<std::optional<size_t>(uint8_t* buffer, size_t size)>;
  virtual ~HookSteps() = default;
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  // The session directory when it exists; none when it does not or cannot be used.
  virtual std::optional<std::string> existing_dir(const std::optional<std::string>& option) = 0;
  virtual InputRead input_reader() = 0;
  // True when the supervisor of the id accepted a connection before the deadline.
  virtual bool connect_supervisor(const std::string& dir, const std::string& id, Deadline deadline) = 0;
  // The supervisor's next frame before the deadline; none on the stream's end or an error.
  virtual std::optional<SessionFrame> read_frame(Deadline deadline) = 0;
  virtual bool send_frame(const Bytes& bytes, Deadline deadline) = 0;
  virtual void write_output(const Bytes& bytes) = 0;
};

// Always 0: a hook of the agent is never failed by this command.
uint32_t run_hook_flow(const std::optional<std::string>& session_dir, const HookArgs& args, HookSteps& steps);
// The POSIX back end's hook (platform/posix/hook_steps.cpp).
uint32_t run_hook_command(const std::optional<std::string>& session_dir, const HookArgs& args);

}  // namespace brume::session
