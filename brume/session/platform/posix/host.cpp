// POSIX: the supervisor's start-up and its back end: the agent in a pseudo-terminal, the session's
// files in the directory, Unix sockets, and SIGTERM as a stop.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "brume/session/agent_command.h"
#include "brume/session/host.h"
#include "brume/session/host_files.h"
#include "brume/session/host_loop.h"
#include "brume/session/named_thread.h"
#include "brume/session/platform/agent_process.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_socket.h"

namespace brume::session {

namespace {

using namespace std::chrono_literals;

IoResult<FileIdentity> identity_of(const struct stat& st) { return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

IoResult<FileIdentity> path_identity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno_error(errno);
  return identity_of(st);
}

struct UnixSocketCalls {
  using Socket = session::Socket;
  static IoResult<size_t> receive(Socket& s, uint8_t* buffer, size_t size) { return socket_recv(s.fd(), buffer, size); }
  static IoStatus send_all(Socket& s, const uint8_t* bytes, size_t size) { return session::send_all(s.fd(), bytes, size); }
  static void shutdown(Socket& s) { socket_shutdown(s.fd()); }
  static bool peer_is_this_user(Socket& s) {
    auto peer = socket_peer_uid(s.fd());
    return peer && peer.value() == geteuid();
  }
  static IoResult<bool> wait_for_client(Socket& s, std::chrono::milliseconds timeout) {
    auto ready = poll_listener(s.fd(), timeout);
    if (!ready) return ready.error();
    return ready.value() == PollResult::Ready;
  }
  static IoResult<Socket> accept(Socket& s) { return accept_connection(s.fd()); }
};

class DirectoryFiles final : public LockedSessionFiles<LockFile> {
 public:
  using LockedSessionFiles::LockedSessionFiles;
  IoStatus make_directory_private() override { return make_private_directory(dir); }
  IoResult<FileIdentity> held_lock_identity() override {
    struct stat st {};
    if (fstat(lock_file.fd(), &st) != 0) return errno_error(errno);
    return identity_of(st);
  }
  IoResult<FileIdentity> lock_path_identity() override { return path_identity(session_lock_path(dir, id)); }
  bool retake_lock() override {
    auto reopened = open_session_lock_file(dir, id);
    if (!reopened) return false;
    auto attempt = try_lock_file(reopened.value());
    if (!attempt || attempt.value() != LockAttempt::Taken) return false;
    lock_file = std::move(reopened.value());
    return true;
  }
  IoResult<FileIdentity> socket_path_identity() override { return path_identity(session_socket_path(dir, id)); }
  IoResult<std::shared_ptr<HostListener>> bind_listener() override {
    std::string bind_path = session_bind_path(dir, id);
    if (unlink(bind_path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
    auto listener = listen_unix_socket(bind_path);
    if (!listener) return listener.error();
    return std::shared_ptr<HostListener>(std::make_shared<SocketListener<UnixSocketCalls>>(std::move(listener.value())));
  }
  IoStatus move_bind_to_socket() override {
    if (rename(session_bind_path(dir, id).c_str(), session_socket_path(dir, id).c_str()) != 0) return errno_error(errno);
    return Done{};
  }
  void remove_bind_file() override { unlink(session_bind_path(dir, id).c_str()); }
  void remove_socket_file() override { unlink(session_socket_path(dir, id).c_str()); }
};

class PosixHost final : public FileBackedHostOver<DirectoryFiles> {
 public:
  using FileBackedHostOver::FileBackedHostOver;
  AgentProcess agent;
  std::shared_ptr<ConsoleSlot> console = std::make_shared<ConsoleSlot>();

  void close_console() override { session::close_console(*console); }
  void terminate_agent() override { session::terminate_agent(agent); }
  void redraw_console() override { session::redraw_console(console, console_size); }
  void release_agent() override { session::terminate_agent(agent); }

 protected:
  void resize_console_now(uint16_t cols, uint16_t rows) override { (void)session::resize_console(*console, cols, rows); }
};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

// SIGTERM acts as a Stop; SIGHUP and SIGINT are taken and dropped.
bool start_signal_thread(std::shared_ptr<HostEventQueue> queue) {
  return start_named_thread("signals", [queue] {
    sigset_t set = stop_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      if (sig == SIGTERM) push_session_event(*queue, event::StopSignal{});
    }
  });
}

// The agent in a pseudo-terminal, in a group of its own, with the umask `run` had.
class PtyLauncher final : public AgentLauncher {
 public:
  PtyLauncher(PosixHost& posix, mode_t agent_umask) : posix_(posix), agent_umask_(agent_umask) {}
  CommandResult<StartedConsole> start(const HostArgs& args, ConsoleDimensions size) override {
    posix_.console_size->cols = size.cols;
    posix_.console_size->rows = size.rows;
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto env = agent_environment(process_environment(), posix_.directory.id, posix_.directory.dir);
    auto resolved = resolve_agent_command(args.command, env, cwd);
    IoResult<StartedAgent> started = resolved ? start_agent(resolved.value(), env, size.cols, size.rows, agent_umask_)
                                              : IoResult<StartedAgent>(resolved.error());
    if (!started) return agent_start_error(args.command, started.error().text);
    posix_.agent = started->process;
    posix_.console = started->slot;
    AgentProcess agent = posix_.agent;
    return StartedConsole{descriptor_console_end(started->input_fd), descriptor_console_end(started->output_fd),
                          [agent] { return wait_agent_exit(agent); }, int32_t(agent.pid), cwd};
  }
  bool start_platform_threads(const std::shared_ptr<HostEventQueue>& queue) override { return start_signal_thread(queue); }
  void abandon() override { session::terminate_agent(posix_.agent); }

 private:
  PosixHost& posix_;
  mode_t agent_umask_;
};

}  // namespace

CommandResult<uint32_t> run_host(const std::optional<std::string>& session_dir_option, const HostArgs& args,
                                 Clock& clock) {
  // The supervisor's own files are private; the agent gets the umask `run` had.
  mode_t agent_umask = umask(077);
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  become_subreaper();
  auto dir = ensure_session_dir(session_dir_option);
  if (!dir) return dir.error();
  auto lock = open_session_lock_file(dir.value(), args.id);
  if (!lock) return CommandError{"the supervisor has no session lock: " + lock.error().text, "lock", 0};
  auto taken = wait_for_session_lock([&]() -> IoResult<bool> {
    auto attempt = try_lock_file(lock.value());
    if (!attempt) return attempt.error();
    return attempt.value() == LockAttempt::Taken;
  });
  if (!taken || !taken.value()) return without_lock(taken);
  auto back_end = std::make_unique<PosixHost>(DirectoryFiles(dir.value(), args.id, std::move(lock.value())));
  PosixHost& posix = *back_end;
  auto host = std::make_unique<SessionHost>(clock, std::move(back_end));
  PtyLauncher launcher(posix, agent_umask);
  CommandStatus cleared = Done{};
  if (auto truncated = truncate_lock_file(posix.directory.lock_file); !truncated)
    cleared = start_error("cannot clear the session lock: " + truncated.error().text, "lock");
  return serve_session(std::move(host), posix, launcher, args, cleared, post_hook_event);
}
}  // namespace brume::session
