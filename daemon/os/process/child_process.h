#pragma once
// A child process started without a shell. It inherits only its three standard streams (a daemon
// socket or lock left open in a browser would keep the next daemon from starting), its exit is awaited
// through a process descriptor on the reactor, and it is always reaped: by awaitExit, by the
// destructor when it has already ended, or by a background reaper for a child that is let go.
// Reaping and signalling are serialised, so a child reaped on one thread is never signalled (its pid
// may already be another process's) nor reaped again on another.
//
// On Windows the child is created suspended, put into a job object of its own and then resumed, so
// that ending it ends what it started too; both ways of ending it end the job at once with exit code 1.
// Its exit is awaited through the system's wait on the process handle, which this object holds for
// the child's whole life (so its id is never another process's). Descriptors are the C runtime's.

#include "kernel/base/errors.h"
#include "kernel/runtime/fwd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::daemon::os::process {

// The program could not be started; `error` is the system's error number (errno; on Windows the
// Win32 error code).
class ProcessStartException : public quill::util::IOException {
 public:
  ProcessStartException(std::string message, int error) : IOException(std::move(message)), error(error) {}
  int error;
  // The system's own text for `error`, in UTF-8, without a closing period: strerror's, or on Windows
  // the system message of the Win32 code (3 is "The system cannot find the path specified").
  static std::string textOf(int error);
};

// Where a standard stream of the child goes.
struct Redirect {
  enum class Kind { Pipe, Discard, File };
  Kind kind = Kind::Pipe;
  int fd = -1;  // for File: a descriptor the child writes to (kept by the caller)
  static Redirect pipe() { return {}; }
  static Redirect discard() { return {Kind::Discard, -1}; }
  static Redirect file(int fd) { return {Kind::File, fd}; }
};

// What is started: program (looked up in PATH when it has no "/") and arguments, each one argument.
struct ProcessStart {
  std::vector<std::string> command;
  std::optional<std::filesystem::path> workingDirectory;
  // The whole environment of the child; starts as the daemon's own.
  std::map<std::string, std::string> environment = currentEnvironment();
  Redirect input = Redirect::pipe();
  Redirect output = Redirect::pipe();
  bool redirectErrorStream = false;  // standard error joins standard output
  Redirect error = Redirect::discard();
  // A session of its own: no controlling terminal (OpenSSH then never asks on one).
  bool newSession = false;
  // Windows: a console program runs without a console window (CREATE_NO_WINDOW), where it would
  // otherwise open one whenever the daemon has no console of its own.
  bool withoutWindow = false;
  // Windows: the parent's ends of piped standard output and error are opened for overlapped reads, so
  // that the reactor waits on them (the C runtime's blocking reads must not be used on them then).
  bool overlappedOutput = false;

  static std::map<std::string, std::string> currentEnvironment();
};

class ChildProcess {
 public:
  // ProcessStartException "Cannot run program \"<program>\": error=<n>, <text>".
  static std::shared_ptr<ChildProcess> start(const ProcessStart& start);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }
  // Milliseconds since the epoch, as the system reports the start; none when it reports nothing.
  std::optional<int64_t> startInstantMillis() const { return startInstant_; }
  // Blocking writes to a piped standard input; IOException once it is closed or the child has gone.
  void writeInput(std::span<const uint8_t> bytes);
  void closeInput();
  // The read ends of piped standard output and error, each taken once (-1 afterwards, and for a
  // stream that is not a pipe).
  int takeOutput();
  int takeErrorOutput();

  // The exit code; 128 + n for a child ended by signal n.
  quill::runtime::Task<int32_t> awaitExit();
  // Blocks for at most `limit`; none when the child still runs then.
  std::optional<int32_t> waitFor(std::chrono::milliseconds limit);
  std::optional<int32_t> exitCode() const;
  bool isAlive();
  // SIGTERM, or SIGKILL with `force`; nothing once it has been reaped. On Windows both end the child's
  // job (the child and what it started) with exit code 1.
  void terminate(bool force);

  // Lets a started child go: a background task on the reactor reaps it when it ends.
  static void reapInBackground(std::shared_ptr<ChildProcess> child);
  // Starts a program nobody waits for: the daemon's working directory and environment, standard output
  // to the null device with standard error merged in, standard input a pipe closed right after the
  // start; reaped in the background. Start failures are ProcessStartException. Returns the pid.
  static int64_t startDetached(std::vector<std::string> command);

 private:
  ChildProcess() = default;
  bool tryReap();  // under mutex_
  bool reaped();

  int64_t pid_ = -1;
#if defined(_WIN32)
  uintptr_t process_ = 0;
  uintptr_t job_ = 0;  // 0 where the system refused one
#else
  int pidfd_ = -1;
#endif
  std::optional<int64_t> startInstant_;
  int input_ = -1;
  int output_ = -1;
  int errorOutput_ = -1;
  mutable std::mutex mutex_;
  std::mutex inputMutex_;
  std::optional<int32_t> exitCode_;
};

// The start of a process in milliseconds since the epoch, from /proc (on Windows its creation time);
// none when unreadable.
std::optional<int64_t> processStartInstantMillis(int64_t pid);

}  // namespace app::daemon::os::process
