#include "daemon/openssh/impl/child_process.h"

#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace app::daemon::openssh::impl {

using quill::util::IOException;

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IOException(std::string("pipe failed: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> mergedEnvironment(const Environment& overrides) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** at = environ; at && *at; ++at) {
    std::string entry(*at);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (env.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : overrides) {
    if (env.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  for (const auto& name : order) out.push_back(name + "=" + env[name]);
  return out;
}

int32_t decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<int64_t> processStartInstantMillis(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) {
      std::ifstream procStat("/proc/stat");
      std::string line;
      while (std::getline(procStat, line)) {
        if (line.rfind("btime ", 0) == 0) {
          const int64_t bootSeconds = std::stoll(line.substr(6));
          const int64_t ticks = std::stoll(field);
          const int64_t hz = ::sysconf(_SC_CLK_TCK);
          const int64_t millis = bootSeconds * 1000 + ticks * 1000 / hz;
          if (millis >= 1) return millis;
          return std::nullopt;
        }
      }
    }
  }
  return std::nullopt;
}

std::shared_ptr<ChildProcess> ChildProcess::start(const ProcessDescription& description) {
  if (description.command.empty()) throw IOException("Exec failed, error: 2 (No program given)");
  Pipe in = makePipe(), out = makePipe(), err;
  if (!description.redirectErrorStream) err = makePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, description.redirectErrorStream ? out.write : err.write, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& arg : description.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> envText = mergedEnvironment(description.environment);
  std::vector<char*> envp;
  for (const auto& entry : envText) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (error != 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    throw ProcessStartException("Exec failed, error: " + std::to_string(error) + " (" + std::strerror(error) + ")", error);
  }
  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  child->startInstant_ = processStartInstantMillis(pid);
  child->stdin_ = in.write;
  child->stdout_ = out.read;
  child->stderr_ = err.read;
  return child;
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mutex_);
    tryReap();
  }
  closeFd(pidfd_);
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

int ChildProcess::takeOutput() { return std::exchange(stdout_, -1); }
int ChildProcess::takeErrorOutput() { return std::exchange(stderr_, -1); }

void ChildProcess::writeInput(std::span<const uint8_t> bytes) {
  std::lock_guard lock(inputMutex_);
  if (stdin_ < 0) throw IOException("Stream closed");
  // A child that has gone turns the write into EPIPE instead of a SIGPIPE for the whole daemon.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t written = 0;
  int failure = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(stdin_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (failure == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);  // the signal this thread just raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failure) throw IOException(std::string("Write to process failed: ") + std::strerror(failure));
}

void ChildProcess::closeInput() {
  std::lock_guard lock(inputMutex_);
  closeFd(stdin_);
}

bool ChildProcess::tryReap() {
  if (exitCode_) return true;
  int status = 0;
  const pid_t reaped = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (reaped == pid_) {
    exitCode_ = decodeStatus(status);
    return true;
  }
  if (reaped < 0 && errno == ECHILD) {
    exitCode_ = -1;  // reaped elsewhere
    return true;
  }
  return false;
}

std::optional<int32_t> ChildProcess::exitCode() const {
  std::lock_guard lock(mutex_);
  return exitCode_;
}

quill::runtime::Task<int32_t> ChildProcess::awaitExit() {
  {
    std::lock_guard lock(mutex_);
    if (tryReap()) co_return *exitCode_;
  }
  const int watch = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) throw IOException(std::string("Cannot watch process: ") + std::strerror(errno));
  boost::asio::posix::stream_descriptor descriptor(quill::runtime::Reactor(), watch);
  while (true) {
    co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, quill::runtime::use_task);
    std::lock_guard lock(mutex_);
    if (tryReap()) co_return *exitCode_;
  }
}

std::optional<int32_t> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (tryReap()) return exitCode_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{pidfd_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

void ChildProcess::terminate(bool force) {
  std::lock_guard lock(mutex_);
  if (tryReap()) return;
  ::kill(static_cast<pid_t>(pid_), force ? SIGKILL : SIGTERM);
}

}  // namespace app::daemon::openssh::impl
