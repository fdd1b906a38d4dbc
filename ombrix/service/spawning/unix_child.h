#pragma once
// The handle of one started child. Signals go to the child's process group (every child leads one),
// or to the child alone when the group is gone; none is sent once the child has been reaped, so a
// process that reused its id is never hit. Dropping the handle leaves the child running.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "ombrix/service/spawning/reaper.h"

namespace ombrix::service::spawning {

// "ESRCH: No such process"
std::string ErrnoText(int error_number);

class UnixChild {
 public:
  UnixChild(pid_t pid, std::shared_ptr<ExitSlot> slot) : pid_(pid), slot_(std::move(slot)) {}
  pid_t pid() const { return pid_; }

  // 0, or the errno of the failed delivery (ESRCH once the child is reaped).
  int Interrupt();
  int Kill();
  int Terminate();
  int SendSignal(int signal);

  boost::asio::awaitable<ChildExit> Wait2();
  boost::asio::awaitable<ExitOutcome> Wait();
  bool HasExited() const { return slot_->status().has_value(); }

 private:
  int SendToGroup(int signal);

  const pid_t pid_;
  std::shared_ptr<ExitSlot> slot_;
  std::atomic<bool> signal_sent_{false};
};

// The child handle of this platform's spawn.
using ChildHandle = UnixChild;

}  // namespace ombrix::service::spawning
