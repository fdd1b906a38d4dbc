#pragma once
// The handle of one started Windows child, over the Windows layer's child object: interruption and
// signals by number are refused, a kill ends the child with the code 137, a termination makes it call
// ExitProcess itself. Failures are HRESULTs. Once a wait has seen the child exit, its pseudo console
// (if any) is closed on the blocking pool, so that the console's output reaches its end. Once the agent
// shuts down (ReleaseChildWaits, windows_release.h), every wait ends without a status.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "ombrix/service/spawning/exit_status.h"
#include "ombrix/service/spawning/windows_child_io.h"
#include "ombrix/service/spawning/windows_release.h"
#include "ombrix/windows/windows_process.h"

namespace ombrix::service::spawning {

// The text of a failure of a child operation: "Access is denied. (os error -2147024891)".
std::string ErrnoText(int hresult);

class WindowsChild {
 public:
  WindowsChild(std::shared_ptr<windows::WindowsProcess> process, std::shared_ptr<PtyControl> console)
      : process_(std::move(process)), console_(std::move(console)) {}
  pid_t pid() const { return static_cast<pid_t>(process_->pid()); }

  // 0, or the HRESULT of the failure.
  int Interrupt();
  int Kill();
  int Terminate();
  // Always refused: Windows has no signals by number.
  int SendSignal(int signal);

  // A wait that fails delivers no status (Other); the failure is logged.
  boost::asio::awaitable<ChildExit> Wait2();
  boost::asio::awaitable<ExitOutcome> Wait();
  bool HasExited() const { return exited_.load(); }

 private:
  std::shared_ptr<windows::WindowsProcess> process_;
  std::shared_ptr<PtyControl> console_;
  std::atomic<bool> exited_{false};
};

// The child handle of this platform's spawn.
using ChildHandle = WindowsChild;

}  // namespace ombrix::service::spawning
