#pragma once
// The child reaper: collects the exit status of every registered child that has no process
// descriptor on a thread of its own, without blocking, whenever SIGCHLD arrives. It asks only about the process ids registered with it,
// never for "any child", so children that other code starts are left to that code.
//
// Each registered child has an exit slot. The reaper takes a child's status under the slot's lock,
// and signals to the child are sent under the same lock only while the child is not yet reaped: a
// signal can therefore never reach a process that reused the id of a reaped child.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/spawning/exit_status.h"

namespace ombrix::service::spawning {

// The status a waitpid() status word stands for; nothing for a stop or continue report. A signal
// without a name (a real-time signal) is reported as Other.
std::optional<ProcessExitCode> DecodeWaitStatus(int status);

class ExitSlot {
 public:
  explicit ExitSlot(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // Runs `deliver` under the slot's lock while the child is not reaped; ESRCH once it is.
  int WhileUnreaped(const std::function<int()>& deliver);
  // Completes once the reaper has recorded the status. Cancellable.
  boost::asio::awaitable<ProcessExitCode> Wait();
  std::optional<ProcessExitCode> status() const;

  // The reaper's side: asks the system about the child without blocking; true once it is reaped.
  bool TryReap();

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  std::optional<ProcessExitCode> status_;
  lifecycle::Event exited_;
};

// Called before a child is started: with SIGCHLD ignored (or SA_NOCLDWAIT set) the system would
// reap the children itself, so it goes back to its default, which keeps their statuses and, unlike
// a handler, interrupts no thread at an exit.
void KeepChildStatuses();

// Registers a started child. Its exit is watched on `executor` through a process descriptor, which
// saves the hop from the reaper's thread; where the system gives no such descriptor, the reaper
// thread (started then, with its SIGCHLD handler) reaps it.
std::shared_ptr<ExitSlot> RegisterChild(pid_t pid, const boost::asio::any_io_executor& executor);

}  // namespace ombrix::service::spawning
