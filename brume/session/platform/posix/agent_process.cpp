#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "brume/session/platform/agent_process.h"
#include "brume/session/session_socket.h"

extern char** environ;

namespace brume::session {
namespace {

winsize window(uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = std::min<uint16_t>(cols, 32767);
  ws.ws_row = std::min<uint16_t>(rows, 32767);
  return ws;
}

bool equal_ascii_case(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_agent(pid_t supervisor, int slave, int error_pipe, char** args, char** envp, mode_t agent_umask) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A supervisor that died before the prctl sends no signal any more: the agent must not outlive it.
  if (getppid() != supervisor) _exit(127);
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  if (slave > 2) close(slave);
  umask(agent_umask);
  execve(args[0], args, envp);
  int err = errno;
  (void)!write(error_pipe, &err, sizeof err);
  _exit(127);
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    const auto stat = read_process_stat(int32_t(pid));
    if (stat && stat->parent == parent && stat->state != 'Z') out.push_back(pid_t(pid));
  }
  closedir(proc);
  return out;
}

}  // namespace

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

Environment agent_environment(const Environment& own, const std::string& id, const std::string& dir) {
  Environment env;
  for (const auto& pair : own)
    if (!equal_ascii_case(pair.first, "BRUME_SESSION_ID") && !equal_ascii_case(pair.first, "BRUME_SESSION_DIR"))
      env.push_back(pair);
  env.emplace_back("BRUME_SESSION_ID", id);
  env.emplace_back("BRUME_SESSION_DIR", dir);
  return env;
}

IoResult<StartedAgent> start_agent(const std::vector<std::string>& argv, const Environment& env, uint16_t cols,
                                   uint16_t rows, mode_t agent_umask) {
  if (argv.empty()) return IoError{IoKind::InvalidInput, "the command of the agent is empty"};
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return errno_error(errno);
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    auto error = errno_error(errno);
    close(master);
    return error;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    auto error = errno_error(errno);
    close(master);
    return error;
  }
  winsize ws = window(cols, rows);
  ioctl(master, TIOCSWINSZ, &ws);
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int pipe_fds[2];
  if (slave < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
    auto error = errno_error(errno);
    if (slave >= 0) close(slave);
    close(master);
    return error;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t supervisor = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    auto error = errno_error(errno);
    close(slave);
    close(master);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return error;
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    exec_agent(supervisor, slave, pipe_fds[1], args.data(), envp.data(), agent_umask);
  }
  close(slave);
  close(pipe_fds[1]);
  int child_errno = 0;
  ssize_t got;
  do got = read(pipe_fds[0], &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  close(pipe_fds[0]);
  if (got == sizeof child_errno) {
    waitpid(pid, nullptr, 0);
    close(master);
    return errno_error(child_errno);
  }
  StartedAgent started;
  started.process.pid = pid;
  started.slot = std::make_shared<ConsoleSlot>();
  started.slot->fd = fcntl(master, F_DUPFD_CLOEXEC, 3);
  started.slot->group = pid;
  started.input_fd = fcntl(master, F_DUPFD_CLOEXEC, 3);
  started.output_fd = master;
  return started;
}

IoStatus resize_console(ConsoleSlot& slot, uint16_t cols, uint16_t rows) {
  std::lock_guard guard(slot.mutex);
  if (slot.fd < 0) return Done{};
  winsize ws = window(cols, rows);
  if (ioctl(slot.fd, TIOCSWINSZ, &ws) != 0) return errno_error(errno);
  return Done{};
}

void close_console(ConsoleSlot& slot) {
  std::lock_guard guard(slot.mutex);
  if (slot.fd < 0) return;
  if (slot.group > 0) kill(-slot.group, SIGTERM);
  close(slot.fd);
  slot.fd = -1;
}

void redraw_console(const std::shared_ptr<ConsoleSlot>& slot, const std::shared_ptr<ConsoleSize>& size) {
  redraw_console_through([slot](uint16_t cols, uint16_t rows) { return resize_console(*slot, cols, rows); }, size);
}

namespace {

class DescriptorEnd final : public ConsoleEnd {
 public:
  explicit DescriptorEnd(int fd) : fd_(fd) {}
  ~DescriptorEnd() override { close(fd_); }
  IoResult<size_t> read(uint8_t* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return errno_error(errno);
    }
  }
  IoResult<size_t> write(const uint8_t* bytes, size_t size) override {
    for (;;) {
      ssize_t n = ::write(fd_, bytes, size);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return errno_error(errno);
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ConsoleEnd> descriptor_console_end(int fd) { return std::make_unique<DescriptorEnd>(fd); }

void terminate_agent(const AgentProcess& agent) {
  if (agent.pid <= 0) return;
  kill(-agent.pid, SIGKILL);
  for (pid_t child : children_of(getpid())) kill(child, SIGKILL);
}

std::optional<uint32_t> wait_agent_exit(const AgentProcess& agent) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (pid != agent.pid) continue;
    if (WIFEXITED(status)) return uint32_t(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return uint32_t(128 + WTERMSIG(status));
  }
}

}  // namespace brume::session
