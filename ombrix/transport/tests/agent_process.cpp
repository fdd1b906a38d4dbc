#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

std::string TestAgentPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/')) + "/ombrix_test_agent";
}

std::string OmbrixProgramPath() {
  std::string agent = TestAgentPath();
  return agent.substr(0, agent.rfind("/tests/")) + "/bin/ombrix-x86_64-unknown-linux-musl-release";
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, int in, int out, const std::string& program) {
  int log[2];
  if (::pipe2(log, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the log pipe");
  const std::string& agent = program;
  // Built before the fork: the forked copy of this threaded process only moves descriptors and execs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(agent.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(log[1], 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execv(agent.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(log[1]);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
  drain_ = ::eventfd(0, EFD_CLOEXEC);
  collector_ = std::thread([this, from = log[0]] { CollectLog(from); });
}

AgentProcess::~AgentProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    WaitFor(std::chrono::seconds(10));
  }
  // A descendant may still hold the write end: the collector ends once what is buffered is read.
  {
    std::lock_guard lock(log_mutex_);
    stopping_ = true;
  }
  DrainLog();
  collector_.join();
  ::close(drain_);
  ::close(pidfd_);
}

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace

void AgentProcess::CollectLog(int from) {
  bool open = true;
  // One read into the log; false at the end of the stream.
  auto read_some = [&] {
    char buffer[4096];
    ssize_t got;
    do got = ::read(from, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    {
      std::lock_guard lock(log_mutex_);
      log_.append(buffer, static_cast<std::size_t>(got));
    }
    log_grew_.notify_all();
    return true;
  };
  for (;;) {
    pollfd watched[2] = {{open ? from : -1, POLLIN, 0}, {drain_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (open && watched[0].revents) open = read_some();
    if (!watched[1].revents) continue;
    std::uint64_t count = 0;
    (void)!::read(drain_, &count, sizeof count);
    std::uint64_t served;
    {
      std::lock_guard lock(log_mutex_);
      served = drain_requests_;
    }
    while (open && Readable(from)) open = read_some();
    bool stop;
    {
      std::lock_guard lock(log_mutex_);
      drained_ = served;
      stop = stopping_;
    }
    log_grew_.notify_all();
    if (stop) break;
  }
  ::close(from);
}

void AgentProcess::DrainLog() const {
  std::unique_lock lock(log_mutex_);
  const std::uint64_t wanted = ++drain_requests_;
  const std::uint64_t one = 1;
  (void)!::write(drain_, &one, sizeof one);
  log_grew_.wait(lock, [&] { return drained_ >= wanted; });
}

std::optional<int> AgentProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd exited{pidfd_, POLLIN, 0};
  int ready = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&exited, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  DrainLog();  // all that the process wrote is in the log once it has ended
  return status_;
}

void AgentProcess::Terminate() { ::kill(pid_, SIGTERM); }

std::string AgentProcess::Log() const {
  DrainLog();
  std::lock_guard lock(log_mutex_);
  return log_;
}

bool AgentProcess::AwaitLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t times) const {
  std::unique_lock lock(log_mutex_);
  return log_grew_.wait_for(lock, timeout, [&] {
    std::size_t found = 0;
    for (auto at = log_.find(text); at != std::string::npos && found < times; at = log_.find(text, at + 1)) ++found;
    return found >= times;
  });
}

std::string ReadExactly(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  for (;;) {
    std::string c = ReadExactly(fd, 1, timeout);
    if (c.empty() || c == "\n") return line;
    line += c;
  }
}

void WriteAllTo(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // On a socket the peer having closed it is a failure to report, not a SIGPIPE ending the test.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Small requests go out at once, as the agent's own sockets do.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace testing_support
