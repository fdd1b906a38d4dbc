// The supervisor is detached by setsid and a double fork. The middle process hands back the
// supervisor's pid and waits until `run` holds a pidfd of it, so the pid cannot be reused meanwhile.

#include "brume/session/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "brume/session/agent_command.h"
#include "brume/session/library_loader.h"
#include "brume/session/platform/agent_process.h"

namespace brume::session {
namespace {

CommandError process_error(std::string message) { return {std::move(message), "process", 0}; }

[[noreturn]] void exec_supervisor(char** args) {
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execv(args[0], args);
  _exit(127);
}

bool read_all(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

IoResult<ProcessPin> double_fork(const std::vector<std::string>& arguments) {
  std::vector<char*> args;
  for (const auto& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pid_pipe[2], go_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) return errno_error(errno);
  if (pipe2(go_pipe, O_CLOEXEC) != 0) {
    auto error = errno_error(errno);
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return error;
  }
  pid_t middle = fork();
  if (middle < 0) {
    auto error = errno_error(errno);
    for (int fd : {pid_pipe[0], pid_pipe[1], go_pipe[0], go_pipe[1]}) close(fd);
    return error;
  }
  if (middle == 0) {
    setsid();
    pid_t supervisor = fork();
    if (supervisor == 0) exec_supervisor(args.data());
    int32_t value = supervisor;
    (void)!write(pid_pipe[1], &value, sizeof value);
    char go;
    (void)!read(go_pipe[0], &go, 1);
    _exit(0);
  }
  close(pid_pipe[1]);
  close(go_pipe[0]);
  int32_t supervisor = -1;
  bool got = read_all(pid_pipe[0], &supervisor, sizeof supervisor);
  close(pid_pipe[0]);
  IoResult<ProcessPin> pin = got && supervisor > 0 ? ProcessPin::open(supervisor)
                                                   : IoResult<ProcessPin>(IoError{IoKind::Other, "the supervisor did not start"});
  char go = 1;
  (void)!write(go_pipe[1], &go, 1);
  close(go_pipe[1]);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pin;
}

}  // namespace

CommandResult<ProcessPin> spawn_detached_supervisor(const std::string& dir, const RunArgs& args, WindowSize size,
                                                    const LockFile& lock) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return process_error("cannot read the working directory: " + ec.message());
  auto resolved = resolve_agent_command(args.command, process_environment(), cwd.string());
  if (!resolved && resolved.error().kind == IoKind::Unsupported)
    return CommandError{resolved.error().text, "unsupported_command", 2};
  if (auto removed = remove_stale_socket(dir, args.id); !removed) return removed.error();
  if (auto truncated = truncate_lock_file(lock); !truncated) return lock_error(dir, args.id, truncated.error());
  auto executable = executable_path();
  if (!executable) return process_error("cannot find the path of the executable: " + executable.error().text);
  auto pin = double_fork(supervisor_arguments(executable.value(), dir, args, size));
  if (!pin) return process_error("cannot start the supervisor: " + pin.error().text);
  return std::move(pin.value());
}

}  // namespace brume::session
