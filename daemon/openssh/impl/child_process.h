#pragma once
// A child process of the daemon with its three standard streams as pipes, started without a shell and in
// a session of its own (so OpenSSH never finds a terminal to ask on). Its exit is awaited through a
// process descriptor on the reactor, so no thread waits for it.

#include "daemon/openssh/impl/command_builder.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

// The program could not be started; `error` is the system's error number (2: no such file).
class ProcessStartException : public quill::util::IOException {
 public:
  ProcessStartException(std::string message, int error) : IOException(std::move(message)), error(error) {}
  int error;
};

struct ProcessDescription {
  std::vector<std::string> command;  // the program, then its arguments
  Environment environment;           // laid over the daemon's own environment
  bool redirectErrorStream = false;  // standard error merged into standard output
};

class ChildProcess {
 public:
  // ProcessStartException "Exec failed, error: <n> (<text>)" when the program cannot be started.
  static std::shared_ptr<ChildProcess> start(const ProcessDescription& description);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }
  // Milliseconds since the epoch, as the system reports the start; none when it reports nothing.
  std::optional<int64_t> startInstantMillis() const { return startInstant_; }

  // The read ends of standard output and error; each can be taken once (-1 afterwards; the error end is
  // -1 when merged).
  int takeOutput();
  int takeErrorOutput();

  // Blocking writes to standard input; IOException once it is closed or the child has gone.
  void writeInput(std::span<const uint8_t> bytes);
  void closeInput();

  // The exit code, 128 + the signal for a child ended by a signal.
  quill::runtime::Task<int32_t> awaitExit();
  // Blocks for at most `limit`; none when the child still runs then.
  std::optional<int32_t> waitFor(std::chrono::milliseconds limit);
  std::optional<int32_t> exitCode() const;
  // SIGTERM, or SIGKILL with `force`; nothing once the child has been reaped.
  void terminate(bool force);

 private:
  ChildProcess() = default;
  bool tryReap();  // under mutex_

  int64_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int64_t> startInstant_;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  mutable std::mutex mutex_;
  std::mutex inputMutex_;
  std::optional<int32_t> exitCode_;
};

// The start of a process in milliseconds since the epoch, from /proc; none when unreadable.
std::optional<int64_t> processStartInstantMillis(int64_t pid);

}  // namespace app::daemon::openssh::impl
