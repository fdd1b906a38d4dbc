#include "ombrix/service/spawning/reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "ombrix/entry/lifecycle/process_exit.h"

namespace ombrix::service::spawning {

namespace {

namespace asio = boost::asio;

constexpr const char* kSignalNames[] = {
    nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS"};

// Process-wide and never torn down: its thread runs until the process ends.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void Register(const std::shared_ptr<ExitSlot>& slot) {
    {
      std::lock_guard lock(mutex_);
      pending_[slot->pid()] = slot;
    }
    // A child that ended before it was registered sent its SIGCHLD to a scan that did not know it.
    asio::post(context_, [this] { Scan(); });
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

const char* SignalName(int signal) {
  if (signal < 1 || signal > 31) return nullptr;
  return kSignalNames[signal];
}

std::string TextOf(const ProcessExitCode& status) {
  switch (status.kind) {
    case ProcessExitCode::Kind::kCode: return "Code(" + std::to_string(status.code) + ")";
    case ProcessExitCode::Kind::kSignal: return std::string("Signal(\"") + status.signal + "\")";
    case ProcessExitCode::Kind::kOther: return "Other";
  }
  return "Other";
}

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

std::shared_ptr<ExitSlot> RegisterChild(pid_t pid) {
  auto slot = std::make_shared<ExitSlot>(pid);
  Reaper::Instance().Register(slot);
  return slot;
}

}  // namespace ombrix::service::spawning
