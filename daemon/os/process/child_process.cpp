#include "daemon/os/process/child_process.h"

#include "daemon/core/shared/process_token.h"
#include "kernel/runtime/runtime.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace app::daemon::os::process {

namespace rt = quill::runtime;
using quill::util::IOException;

std::string ProcessStartException::textOf(int error) { return std::strerror(error); }

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IOException(std::string("pipe failed: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

int32_t decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The actions that give the child its three streams and close every other descriptor.
class Streams {
 public:
  explicit Streams(const ProcessStart& start) {
    posix_spawn_file_actions_init(&actions_);
    plan(start.input, 0, O_RDONLY, inPipe_, true);
    plan(start.output, 1, O_WRONLY, outPipe_, false);
    if (start.redirectErrorStream) {
      posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    } else {
      plan(start.error, 2, O_WRONLY, errPipe_, false);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (start.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions_, start.workingDirectory->c_str());
  }
  ~Streams() {
    posix_spawn_file_actions_destroy(&actions_);
    closeFd(inPipe_.read);
    closeFd(inPipe_.write);
    closeFd(outPipe_.read);
    closeFd(outPipe_.write);
    closeFd(errPipe_.read);
    closeFd(errPipe_.write);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  // After the start: the parent's ends, the child's closed here.
  int takeInput() {
    closeFd(inPipe_.read);
    return std::exchange(inPipe_.write, -1);
  }
  int takeOutput() {
    closeFd(outPipe_.write);
    return std::exchange(outPipe_.read, -1);
  }
  int takeErrorOutput() {
    closeFd(errPipe_.write);
    return std::exchange(errPipe_.read, -1);
  }

 private:
  void plan(const Redirect& redirect, int target, int mode, Pipe& pipe, bool childReads) {
    switch (redirect.kind) {
      case Redirect::Kind::Pipe:
        pipe = makePipe();
        posix_spawn_file_actions_adddup2(&actions_, childReads ? pipe.read : pipe.write, target);
        break;
      case Redirect::Kind::Discard:
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
        break;
      case Redirect::Kind::File:
        posix_spawn_file_actions_adddup2(&actions_, redirect.fd, target);
        break;
    }
  }

  posix_spawn_file_actions_t actions_;
  Pipe inPipe_;
  Pipe outPipe_;
  Pipe errPipe_;
};

// The boot time in milliseconds since the epoch, read once: it stays put while the daemon runs, and
// /proc/stat, which holds it, grows with the number of processors and interrupts.
std::optional<int64_t> bootMillis() {
  static const std::optional<int64_t> boot = []() -> std::optional<int64_t> {
    std::ifstream procStat("/proc/stat");
    for (std::string line; std::getline(procStat, line);) {
      if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6)) * 1000;
    }
    return std::nullopt;
  }();
  return boot;
}

}  // namespace

std::map<std::string, std::string> ProcessStart::currentEnvironment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::shared_ptr<ChildProcess> ChildProcess::start(const ProcessStart& start) {
  if (start.command.empty()) throw quill::util::IllegalArgumentException("command is empty");
  Streams streams(start);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (start.newSession ? POSIX_SPAWN_SETSID : 0));

  std::vector<char*> argv;
  for (const auto& arg : start.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [name, value] : start.environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // posix_spawnp searches the PATH of the daemon; the child's own PATH decides, as for a shell.
  std::string program = start.command.front();
  const auto path = start.environment.find("PATH");
  if (program.find('/') == std::string::npos && path != start.environment.end()) {
    size_t from = 0;
    while (from <= path->second.size()) {
      const size_t colon = path->second.find(':', from);
      std::string dir = path->second.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + start.command.front();
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, program.c_str(), streams.actions(), &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    throw ProcessStartException("Cannot run program \"" + start.command.front() + "\": error=" + std::to_string(error) +
                                    ", " + std::strerror(error),
                                error);
  }
  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child->pidfd_ >= 0) ::fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
  child->startInstant_ = processStartInstantMillis(pid);
  child->input_ = streams.takeInput();
  child->output_ = streams.takeOutput();
  child->errorOutput_ = streams.takeErrorOutput();
  return child;
}

ChildProcess::~ChildProcess() {
  reaped();
  closeFd(pidfd_);
  closeFd(input_);
  closeFd(output_);
  closeFd(errorOutput_);
}

void ChildProcess::writeInput(std::span<const uint8_t> bytes) {
  std::lock_guard lock(inputMutex_);
  if (input_ < 0) throw IOException("Stream closed");
  // A child that has gone turns the write into EPIPE instead of a SIGPIPE for the whole daemon.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t written = 0;
  int failure = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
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
  closeFd(input_);
}

bool ChildProcess::tryReap() {
  if (exitCode_) return true;
  if (pid_ <= 0) return false;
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

rt::Task<int32_t> ChildProcess::awaitExit() {
  if (reaped()) co_return *exitCode();
  if (pidfd_ < 0) throw IOException(std::string("Cannot watch process ") + std::to_string(pid_));
  const int watch = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) throw IOException(std::string("Cannot watch process: ") + std::strerror(errno));
  boost::asio::posix::stream_descriptor descriptor(rt::Reactor(), watch);
  while (!reaped()) {
    co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, rt::use_task);
  }
  co_return *exitCode();
}

std::optional<int32_t> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{pidfd_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  return exitCode();
}

void ChildProcess::terminate(bool force) {
  std::lock_guard lock(mutex_);
  if (tryReap()) return;
  ::kill(static_cast<pid_t>(pid_), force ? SIGKILL : SIGTERM);
}

std::optional<int64_t> processStartInstantMillis(int64_t pid) {
  // The start, in clock ticks after boot, is field 22.
  const auto fields = app::daemon::shared::processStatFields(pid);
  if (!fields || fields->size() < 20) return std::nullopt;
  const std::optional<int64_t> boot = bootMillis();
  if (!boot) return std::nullopt;
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const int64_t millis = *boot + std::stoll((*fields)[19]) * 1000 / ticksPerSecond;
  if (millis >= 1) return millis;
  return std::nullopt;
}

}  // namespace app::daemon::os::process
