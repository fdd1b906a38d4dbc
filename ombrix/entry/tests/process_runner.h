#pragma once
// Runs a program as a child process with given arguments, environment and standard input, collecting
// its standard output and error; the child is killed when it outlives the time limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ombrix::testing {

struct RunOptions {
  std::string stdin_data;
  bool close_stdin = false;                 // start with descriptor 0 closed
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; default: inherited
  bool new_session = false;                 // no controlling terminal
  bool close_stdout_reader = false;         // the reading end of standard output is closed at once
  std::chrono::milliseconds limit{10000};
  std::function<void(const std::string&)> on_stderr;  // called with all of standard error as it grows
  // Checked as the output grows: once it holds, the child has shown what the test waits for and is killed.
  std::function<bool(const std::string& out, const std::string& err)> until;

  RunOptions& Stdin(std::string data) { stdin_data = std::move(data); return *this; }
  RunOptions& ClosedStdin() { close_stdin = true; return *this; }
  RunOptions& Env(std::vector<std::string> entries) { environment = std::move(entries); return *this; }
  RunOptions& NewSession() { new_session = true; return *this; }
  RunOptions& ClosedStdoutReader() { close_stdout_reader = true; return *this; }
  RunOptions& Limit(std::chrono::milliseconds value) { limit = value; return *this; }
  RunOptions& OnStderr(std::function<void(const std::string&)> callback) { on_stderr = std::move(callback); return *this; }
  RunOptions& Until(std::function<bool(const std::string&, const std::string&)> done) { until = std::move(done); return *this; }
};
inline RunOptions With() { return {}; }

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

inline std::string OmbrixBinary() {
  const char* path = std::getenv("OMBRIX_BINARY");
  if (!path) throw std::runtime_error("OMBRIX_BINARY is not set");
  return path;
}

inline RunResult Run(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Descriptors the test runner left open are not the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Closed before the child starts: a reader closed only after the spawn could still take its first write.
  if (options.close_stdout_reader) ::close(out[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                    options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");

  RunResult result;
  size_t written = 0;
  int to_child = in[1];
  ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  if (options.stdin_data.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool out_open = !options.close_stdout_reader, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int count = 0;
    if (out_open) fds[count++] = {out[0], POLLIN, 0};
    if (err_open) fds[count++] = {err[0], POLLIN, 0};
    if (to_child >= 0) fds[count++] = {to_child, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == to_child) {
        const ssize_t n = ::write(to_child, options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == options.stdin_data.size()) {
          ::close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      std::string& into = fds[i].fd == out[0] ? result.out : result.err;
      if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
        if (&into == &result.err && options.on_stderr) options.on_stderr(result.err);
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
    if (options.until && options.until(result.out, result.err)) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  if (to_child >= 0) ::close(to_child);
  if (!options.close_stdout_reader) ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

inline RunResult RunOmbrix(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
  return Run(OmbrixBinary(), arguments, options);
}

}  // namespace ombrix::testing
