#include "ombrix/service/spawning/reaper.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/process_exit.h"

namespace ombrix::service::spawning {

namespace {

namespace asio = boost::asio;

// Process-wide and never torn down: its thread runs until the process ends.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void Register(const std::shared_ptr<ExitSlot>& slot) {
    // A child that ended before it was registered sent its SIGCHLD to a scan that did not know it:
    // it is reaped here. Under the scans' lock, a later SIGCHLD finds it registered.
    std::lock_guard lock(mutex_);
    if (!slot->TryReap()) pending_[slot->pid()] = slot;
  }

 private:
  Reaper() : signals_(context_, SIGCHLD) {
    Listen();
    thread_ = std::thread([this] { context_.run(); });
    thread_.detach();
  }

  void Listen() {
    signals_.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      Scan();
      Listen();
    });
  }

  void Scan() {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->TryReap()) {
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  asio::io_context context_{1};
  asio::signal_set signals_;
  std::thread thread_;
  std::mutex mutex_;
  std::unordered_map<pid_t, std::shared_ptr<ExitSlot>> pending_;
};

}  // namespace

std::optional<ProcessExitCode> DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return ProcessExitCode::Code(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    if (const char* name = SignalName(WTERMSIG(status))) return ProcessExitCode::Signal(name);
    return ProcessExitCode::Other();
  }
  return std::nullopt;
}

int ExitSlot::WhileUnreaped(const std::function<int()>& deliver) {
  std::lock_guard lock(mutex_);
  if (status_) return ESRCH;
  return deliver();
}

bool ExitSlot::TryReap() {
  {
    std::lock_guard lock(mutex_);
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    if (result < 0) lifecycle::Panic(std::string("Child already reaped: ") + strerrorname_np(errno));
    auto decoded = DecodeWaitStatus(status);
    if (!decoded) return false;  // a ptrace stop: the child runs on
    status_ = *decoded;
  }
  exited_.Set();
  return true;
}

asio::awaitable<ProcessExitCode> ExitSlot::Wait() {
  co_await exited_.Wait();
  std::lock_guard lock(mutex_);
  co_return *status_;
}

std::optional<ProcessExitCode> ExitSlot::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

namespace {

// Reaps the child once its descriptor reports the exit. Each check runs on the strand after the
// wait is queued: an exit before the wait began shows in the check, a later one completes the wait
// (the reactor reports a descriptor's readiness once, to the waits queued by then).
asio::awaitable<void> WatchExit(std::shared_ptr<ExitSlot> slot, asio::posix::stream_descriptor descriptor) {
  for (;;) {
    bool reaped = false;
    asio::post(descriptor.get_executor(), [&] {
      if (!slot->TryReap()) return;
      reaped = true;
      descriptor.cancel();
    });
    boost::system::error_code error;
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (reaped || slot->TryReap()) co_return;
    if (error && error != asio::error::operation_aborted) break;
  }
  Reaper::Instance().Register(slot);
}

}  // namespace

void KeepChildStatuses() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
  if (!ignored && !(current.sa_flags & SA_NOCLDWAIT)) return;
  struct sigaction keeping {};
  keeping.sa_handler = SIG_DFL;
  sigemptyset(&keeping.sa_mask);
  ::sigaction(SIGCHLD, &keeping, nullptr);
}

std::shared_ptr<ExitSlot> RegisterChild(pid_t pid, const asio::any_io_executor& executor) {
  auto slot = std::make_shared<ExitSlot>(pid);
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (descriptor < 0) {
    // The reaper's SIGCHLD handler stays in place from its first use on.
    Reaper::Instance().Register(slot);
    return slot;
  }
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, WatchExit(slot, asio::posix::stream_descriptor(strand, descriptor)), lifecycle::PanicOnFailure);
  return slot;
}

}  // namespace ombrix::service::spawning
