#pragma once
// The command line's flows that both back ends share: the supervisor's argument list, the output of
// `list` and `stop`, the passes in which `run` finds or starts the supervisor of an id, and the
// program entry around a back end's dispatcher. The back ends give the system calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brume/session/cli.h"
#include "brume/session/client.h"
#include "brume/session/errors.h"
#include "brume/session/session_socket.h"

namespace brume::session {

// The argument list of the supervisor, program first.
std::vector<std::string> supervisor_arguments(const std::string& executable, const std::string& dir,
                                              const RunArgs& args, WindowSize size);

// What `list` and `stop` print, in the line format or as one JSON document, each ended by a line feed.
std::string listing_text(const SessionListing& listing, bool json);
std::string stop_text(const StopOutcome& outcome, bool json);
// "cannot write the output: <error>" (code "output").
CommandError output_error(const IoError& error);

// What `run` asks of its back end while it looks for the supervisor of one id.
class RunSteps {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~RunSteps() = default;
  // True when a supervisor accepted the connection (kept for `attach`); false when nobody listens.
  virtual CommandResult<bool> connect() = 0;
  virtual CommandResult<uint32_t> attach() = 0;
  // Opens the lock file and tries its lock without waiting; the file stays open until `unlock`.
  virtual CommandResult<bool> lock() = 0;  // true: taken
  virtual void unlock() = 0;
  // Starts the supervisor while the lock is held.
  virtual CommandStatus start_supervisor() = 0;
  virtual bool supervisor_alive() = 0;
  // The reason recorded in the lock file, read once the lock is free again.
  virtual std::string lock_reason() = 0;
  virtual Clock::time_point now() = 0;
  virtual void pause() = 0;  // between two passes: 10 ms
};

// Moves a result's value into `kept`: Done, or the result's error.
template <class T>
CommandStatus keep_value(CommandResult<T> result, T& kept) {
  if (!result) return result.error();
  kept = std::move(result.value());
  return Done{};
}

// A connect's socket kept for `attach`: true when a supervisor accepted, false when nobody listens.
template <class Socket>
CommandResult<bool> keep_connected(CommandResult<std::optional<Socket>> connected, Socket& kept) {
  if (!connected) return connected.error();
  if (!connected->has_value()) return false;
  kept = std::move(**connected);
  return true;
}

// The passes of `run`: attach to a live supervisor, or start one and wait (10 s at most) for its socket.
CommandResult<uint32_t> run_passes(RunSteps& steps, const std::string& id);

// The system side of every command: what the dispatcher cannot do portably.
class CommandBackEnd {
 public:
  virtual ~CommandBackEnd() = default;
  // The session directory of run, attach and host: resolved, created, private.
  virtual CommandResult<std::string> session_dir(const std::optional<std::string>& option) = 0;
  // The steps of `run` for one id in `dir`; `attach` uses their connect and attach alone.
  virtual std::unique_ptr<RunSteps> run_steps(const std::string& dir, const RunArgs& args) = 0;
  virtual CommandResult<SessionListing> list(const std::optional<std::string>& option) = 0;
  virtual CommandResult<StopOutcome> stop(const std::optional<std::string>& option, const std::string& id,
                                          std::chrono::milliseconds grace) = 0;
  virtual CommandStatus write_output(const std::string& text) = 0;
  virtual CommandResult<uint32_t> host(const std::optional<std::string>& option, const HostArgs& args) = 0;
  virtual uint32_t hook(const std::optional<std::string>& option, const HookArgs& args) = 0;
};

// `run_command`: the session directory option (the --session-dir value, else a non-empty
// BRUME_SESSION_DIR) computed once and handed to the flow of the command.
CommandResult<uint32_t> dispatch_command(const Cli& cli, CommandBackEnd& back_end);

// The program: parses `args`, hands the command line to `dispatch`, prints a parse text or
// "brume-session: <message> (<code>)" through `write` (stream 1 or 2); gives the exit status.
int program_entry(const std::vector<std::string>& args, const std::function<CommandResult<uint32_t>(const Cli&)>& dispatch,
                  const std::function<void(int stream, const std::string& text)>& write);

}  // namespace brume::session
