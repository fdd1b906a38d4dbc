// POSIX: the supervisor's start-up and its back end: the agent in a pseudo-terminal, the session's
// files in the directory, Unix sockets, and SIGTERM as a stop.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "brume/session/agent_command.h"
#include "brume/session/host.h"
#include "brume/session/host_loop.h"
#include "brume/session/named_thread.h"
#include "brume/session/platform/agent_process.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_socket.h"

namespace brume::session {

namespace {

using namespace std::chrono_literals;

struct PathIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const PathIdentity&) const = default;
};

IoResult<PathIdentity> path_identity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno_error(errno);
  return PathIdentity{st.st_dev, st.st_ino};
}

IoResult<PathIdentity> file_identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno_error(errno);
  return PathIdentity{st.st_dev, st.st_ino};
}

class UnixConnection final : public HostConnection {
 public:
  explicit UnixConnection(Socket socket) : socket_(std::move(socket)) {}
  IoResult<size_t> receive(uint8_t* buffer, size_t size) override { return socket_recv(socket_.fd(), buffer, size); }
  IoStatus send_all(const uint8_t* bytes, size_t size) override { return session::send_all(socket_.fd(), bytes, size); }
  void shutdown() override { socket_shutdown(socket_.fd()); }
  bool peer_is_this_user() override {
    auto peer = socket_peer_uid(socket_.fd());
    return peer && peer.value() == geteuid();
  }

 private:
  Socket socket_;
};

class UnixListener final : public HostListener {
 public:
  explicit UnixListener(Socket socket) : socket_(std::move(socket)) {}
  IoResult<bool> wait_for_client(std::chrono::milliseconds timeout) override {
    auto ready = poll_listener(socket_.fd(), timeout);
    if (!ready) return ready.error();
    return ready.value() == PollResult::Ready;
  }
  IoResult<std::shared_ptr<HostConnection>> accept() override {
    auto accepted = accept_connection(socket_.fd());
    if (!accepted) return accepted.error();
    return std::shared_ptr<HostConnection>(std::make_shared<UnixConnection>(std::move(accepted.value())));
  }

 private:
  Socket socket_;
};

IoResult<Socket> bind_session_listener(const std::string& dir, const std::string& id) {
  std::string bind_path = session_bind_path(dir, id);
  if (unlink(bind_path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  return listen_unix_socket(bind_path);
}

IoResult<PathIdentity> publish_session_socket(const std::string& dir, const std::string& id) {
  if (rename(session_bind_path(dir, id).c_str(), session_socket_path(dir, id).c_str()) != 0) return errno_error(errno);
  return path_identity(session_socket_path(dir, id));
}

class PosixHost final : public HostBackEnd {
 public:
  std::string dir, id;
  LockFile lock_file;
  AgentProcess agent;
  std::shared_ptr<ConsoleSlot> console = std::make_shared<ConsoleSlot>();
  std::shared_ptr<ConsoleSize> console_size = std::make_shared<ConsoleSize>();
  PathIdentity socket_identity;

  void close_console() override { session::close_console(*console); }
  void terminate_agent() override { session::terminate_agent(agent); }
  void resize_console(uint16_t cols, uint16_t rows) override {
    {
      std::lock_guard guard(console_size->mutex);
      console_size->cols = cols;
      console_size->rows = rows;
    }
    (void)session::resize_console(*console, cols, rows);
  }
  void redraw_console() override { session::redraw_console(console, console_size); }
  std::shared_ptr<HostListener> check_session_paths() override;
  void remove_published_socket() override {
    auto now_at_path = path_identity(session_socket_path(dir, id));
    if (now_at_path && now_at_path.value() == socket_identity) unlink(session_socket_path(dir, id).c_str());
  }
  void release_agent() override { session::terminate_agent(agent); }
  void release_lock() override { lock_file.close(); }

 private:
  bool lock_still_held();
};

// Retakes the lock on a new lock file when the lock path names another file or nothing.
bool PosixHost::lock_still_held() {
  auto held = file_identity(lock_file.fd());
  auto at_path = path_identity(session_lock_path(dir, id));
  bool same_lock = held && at_path && held.value() == at_path.value();
  if (same_lock || (!held && !at_path)) return true;
  auto reopened = open_session_lock_file(dir, id);
  if (!reopened) return false;
  auto attempt = try_lock_file(reopened.value());
  if (!attempt || attempt.value() != LockAttempt::Taken) return false;
  lock_file = std::move(reopened.value());
  return true;
}

std::shared_ptr<HostListener> PosixHost::check_session_paths() {
  if (!make_private_directory(dir) || !lock_still_held()) return nullptr;
  auto socket_now = path_identity(session_socket_path(dir, id));
  if (socket_now && socket_now.value() == socket_identity) return nullptr;
  auto listener = bind_session_listener(dir, id);
  if (!listener) return nullptr;
  auto published = publish_session_socket(dir, id);
  if (!published) {
    unlink(session_bind_path(dir, id).c_str());
    return nullptr;
  }
  socket_identity = published.value();
  return std::make_shared<UnixListener>(std::move(listener.value()));
}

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

CommandStatus supervisor_main(SessionHost& host, PosixHost& posix, const HostArgs& args, mode_t agent_umask) {
  if (auto cleared = truncate_lock_file(posix.lock_file); !cleared)
    return start_error("cannot clear the session lock: " + cleared.error().text, "lock");
  ConsoleDimensions start = start_size(args);
  posix.console_size->cols = start.cols;
  posix.console_size->rows = start.rows;
  if (auto created = create_session_screen(host, start); !created) return created;

  auto listener = bind_session_listener(posix.dir, posix.id);
  if (!listener) return start_error("cannot open the socket of the session: " + listener.error().text, "socket");

  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto env = agent_environment(process_environment(), posix.id, posix.dir);
  auto resolved = resolve_agent_command(args.command, env, cwd);
  IoResult<StartedAgent> started = resolved ? start_agent(resolved.value(), env, start.cols, start.rows, agent_umask)
                                            : IoResult<StartedAgent>(resolved.error());
  if (!started) {
    unlink(session_bind_path(posix.dir, posix.id).c_str());
    return agent_start_error(args.command, started.error().text);
  }
  posix.agent = started->process;
  posix.console = started->slot;
  host.info.created_at_ms = now_unix_ms();

  AgentProcess agent = posix.agent;
  bool ok = start_session_threads(
      host, descriptor_console_end(started->input_fd), descriptor_console_end(started->output_fd),
      [agent] { return wait_agent_exit(agent); }, std::make_shared<UnixListener>(std::move(listener.value())),
      [](const HookTarget& t, const Bytes& b, const ExtraHeaders& h, Clock::time_point d) {
        return post_hook_event(t, b, h, d);
      });
  ok = ok && start_signal_thread(host.queue);
  IoResult<PathIdentity> published = ok ? publish_session_socket(posix.dir, posix.id)
                                        : IoResult<PathIdentity>(IoError{IoKind::Other, "a thread cannot be started"});
  if (!published) {
    if (host.acceptor_stop) host.acceptor_stop->store(true);
    session::terminate_agent(posix.agent);
    unlink(session_bind_path(posix.dir, posix.id).c_str());
    return start_error("cannot open the socket of the session: " + published.error().text, "socket");
  }
  posix.socket_identity = published.value();
  fill_session_info(host, args, cwd, int32_t(posix.agent.pid));
  return Done{};
}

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
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    auto attempt = try_lock_file(lock.value());
    if (!attempt) return CommandError{"the supervisor has no session lock: " + attempt.error().text, "lock", 0};
    if (attempt.value() == LockAttempt::Taken) break;
    if (std::chrono::steady_clock::now() >= deadline) return uint32_t(0);
    std::this_thread::sleep_for(10ms);
  }
  auto back_end = std::make_unique<PosixHost>();
  PosixHost& posix = *back_end;
  posix.dir = dir.value();
  posix.id = args.id;
  posix.lock_file = std::move(lock.value());
  auto host = std::make_unique<SessionHost>(clock, std::move(back_end));
  const char* variable = std::getenv("BRUME_SESSION_PATH_CHECK_MS");
  host->path_check_interval_ms = path_check_interval_ms(args.path_check_ms, variable);
  if (auto started = supervisor_main(*host, posix, args, agent_umask); !started) {
    record_lock_reason(posix.lock_file, started.error().message + " (" + started.error().code + ")");
    posix.lock_file.close();
    return started.error();
  }
  run_session(std::move(host));
  return uint32_t(0);
}

}  // namespace brume::session
