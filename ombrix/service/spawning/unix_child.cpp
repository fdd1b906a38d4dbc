#include "ombrix/service/spawning/unix_child.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "ombrix/logging/log.h"

namespace ombrix::service::spawning {

namespace {
constexpr std::string_view kTarget = "exec::unix";
}

std::string ErrnoText(int error_number) {
  const char* name = strerrorname_np(error_number);
  return std::string(name ? name : "UNKNOWN") + ": " + std::strerror(error_number);
}

int UnixChild::SendToGroup(int signal) {
  const char* name = SignalName(signal);
  OMBRIX_DEBUG(kTarget, "send the signal to the process group",
               {logging::Num("pid", pid_), logging::Raw("sig", name ? name : std::to_string(signal))});
  int result = slot_->WhileUnreaped([&] {
    if (::kill(-pid_, signal) == 0) return 0;
    if (errno != ESRCH) return errno;
    return ::kill(pid_, signal) == 0 ? 0 : errno;
  });
  if (result == 0) signal_sent_ = true;
  return result;
}

int UnixChild::Interrupt() { return SendToGroup(SIGINT); }
int UnixChild::Kill() { return SendToGroup(SIGKILL); }
int UnixChild::Terminate() { return SendToGroup(SIGTERM); }
int UnixChild::SendSignal(int signal) { return SendToGroup(signal); }

boost::asio::awaitable<ChildExit> UnixChild::Wait2() {
  auto status = co_await slot_->Wait();
  co_return ChildExit{signal_sent_.load(), status};
}

boost::asio::awaitable<ExitOutcome> UnixChild::Wait() { co_return OutcomeOf(co_await Wait2()); }

}  // namespace ombrix::service::spawning
