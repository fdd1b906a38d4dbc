#pragma once
// Runs a short helper program to its end and hands back its exit code with everything it wrote to
// standard output and standard error, in writing order, as one text. The output goes to an owner-only
// capture file (never a pipe the child could fill), read once the child has exited. No time limit of
// its own: a cancelled caller ends the child (TERM, then KILL) before its cancellation completes.

#include "daemon/os/process/child_process.h"
#include "kernel/runtime/fwd.h"

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace app::daemon::os::process {

class CommandRunner {
 public:
  static constexpr std::chrono::seconds CLEANUP_TIMEOUT{2};

  // The captured text, or the failure that kept it from being read (invalid UTF-8 among them).
  struct Output {
    std::optional<std::string> text;
    std::exception_ptr failure;
    bool operator==(const Output& other) const { return text == other.text && failure == other.failure; }
    std::string Text() const;
  };

  struct CommandResult {
    int32_t exitCode = 0;
    Output output;
    bool operator==(const CommandResult&) const = default;
    // "CommandResult(exitCode=<n>, output=<text or failure>)"
    std::string Text() const;
  };

  using Configure = std::function<void(ProcessStart&)>;

  // Runs on the pool for blocking work. The configuration callback sees the start description before
  // the child starts; the runner's redirections (standard input an at-once closed pipe, output and
  // error to the capture file) win over what it sets. Start failures and capture-file failures reach
  // the caller; a failure to end a cancelled child travels as the cause of its cancellation.
  static quill::runtime::Task<CommandResult> runCapturingOutput(std::vector<std::string> command, Configure configure = {});

  // TERM, up to 2 s, then KILL, up to 2 s; IOException "Failed to terminate process <pid> in 2s".
  static quill::runtime::Task<void> destroyAndAwait(std::shared_ptr<ChildProcess> process);
};

}  // namespace app::daemon::os::process
