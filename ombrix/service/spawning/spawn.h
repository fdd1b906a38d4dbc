#pragma once
// Starting a child: fork, prepare the child, exec its program, and report whether the program was
// reached. A failure between fork and exec comes back (in the memory that the child shares until it
// calls exec, or through an error pipe where it is forked) as a chain of errors,
// "Child process \"prog\" didn't reach exec()" over the step's message over the system error.
//
// The child runs only async-signal-safe calls between fork and exec: argument and environment arrays
// and the candidates of the PATH search are all made before the fork. The parent leaves out the
// candidates that execvp() would find missing or not executable and pass over, so that the child's
// first exec runs the program. It inherits none of the agent's descriptors besides its standard streams.
//
// On Windows (windows_spawn.cpp) the program is found and its command line, environment block and
// working directory prepared by the Windows layer, and it is started with pipes or a pseudo console;
// a failure's error number is the HRESULT of the failed call.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kernel/base/errors.h"
#include "ombrix/service/spawning/child_io.h"
#include "ombrix/service/spawning/command.h"
#ifdef _WIN32
#include "ombrix/service/spawning/windows_child.h"
#else
#include "ombrix/service/spawning/unix_child.h"
#endif

namespace ombrix::service::spawning {

// A failed start: its message and cause chain, and the system error number at its root (0 for one
// that has none).
class SpawnError : public quill::util::Error {
 public:
  SpawnError(int error_number, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// "outer: middle: inner" along a failure's cause chain.
std::string ChainText(const std::exception_ptr& failure);

struct SpawnedChild {
  std::shared_ptr<ChildHandle> process;
  std::unique_ptr<AsyncWriter> stdin_writer;
  std::unique_ptr<AsyncReader> stdout_reader;
  std::unique_ptr<AsyncReader> stderr_reader;  // pipes only
  std::shared_ptr<PtyControl> pty;             // pseudo-terminal only
  pid_t pid = 0;
};

// Starts `command` (an environment of Inherit or Merge is resolved against the agent's environment
// now). Throws SpawnError. Spawns are serialised process-wide.
boost::asio::awaitable<SpawnedChild> SpawnChildProcess(Command command, StdioMode stdio, bool reset_signals);

}  // namespace ombrix::service::spawning
