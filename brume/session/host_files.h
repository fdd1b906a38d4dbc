#pragma once
// What a supervisor does with the session's directory entries, the same on every platform: the bind
// name and its publication, the periodic repair of directory, lock and socket file, and the removal
// of the socket file at the end, over a back end's file calls. Also the socket adapters of the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brume/session/console_redraw.h"
#include "brume/session/errors.h"
#include "brume/session/host_loop.h"

namespace brume::session {

// The identity of a file: it changes when the file is deleted and made again under its name.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file calls of one session's entries ("<id>.lock", "<id>.sock", "<id>.bind").
class SessionFiles {
 public:
  virtual ~SessionFiles() = default;
  // Creates the directory when missing and makes it private.
  virtual IoStatus make_directory_private() = 0;
  virtual IoResult<FileIdentity> held_lock_identity() = 0;
  virtual IoResult<FileIdentity> lock_path_identity() = 0;
  // Opens the lock path again and locks it without waiting; keeps it in place of the old one when taken.
  virtual bool retake_lock() = 0;
  virtual IoResult<FileIdentity> socket_path_identity() = 0;
  // A listener on the bind name, a leftover there removed first.
  virtual IoResult<std::shared_ptr<HostListener>> bind_listener() = 0;
  // Moves the bind name over the socket path in one step.
  virtual IoStatus move_bind_to_socket() = 0;
  virtual void remove_bind_file() = 0;
  virtual void remove_socket_file() = 0;
  // "<message> (<code>)" in place of the lock file's content, for the `run` that waits.
  virtual void record_start_failure(const std::string& text) = 0;
  // Releases the session lock (the file stays).
  virtual void close_lock() = 0;
};

// The names and the held lock of one session; `Lock` is the back end's open lock file.
template <class Lock>
class LockedSessionFiles : public SessionFiles {
 public:
  LockedSessionFiles(std::string session_dir, std::string session_id, Lock lock)
      : dir(std::move(session_dir)), id(std::move(session_id)), lock_file(std::move(lock)) {}
  std::string dir, id;
  Lock lock_file;
  void record_start_failure(const std::string& text) override { record_lock_reason(lock_file, text); }
  void close_lock() override { lock_file.close(); }
};

// The session lock, tried every 10 ms for 2 seconds: false when another process held it all along.
CommandResult<bool> wait_for_session_lock(const std::function<IoResult<bool>()>& try_lock);
// What `host` ends with when it has no lock: the failure, or 0 when another supervisor serves the id.
CommandResult<uint32_t> without_lock(const CommandResult<bool>& taken);

// The published socket's identity, read right after the move.
IoResult<FileIdentity> publish_session_socket(SessionFiles& files);

// Directory, then lock, then socket file; the new listener when the socket was published again,
// with `socket_identity` updated. Any failure ends the check silently.
std::shared_ptr<HostListener> repair_session_paths(SessionFiles& files, FileIdentity& socket_identity);

// Deletes the socket file only when it is still the one published last.
void remove_published_socket(SessionFiles& files, const FileIdentity& socket_identity);

// A back end over SessionFiles: the path check and the socket file's end are the same everywhere,
// and a resize records the size that a redraw comes back to.
class FileBackedHost : public HostBackEnd {
 public:
  std::shared_ptr<ConsoleSize> console_size = std::make_shared<ConsoleSize>();
  FileIdentity socket_identity;

  virtual SessionFiles& files() = 0;
  std::shared_ptr<HostListener> check_session_paths() override { return repair_session_paths(files(), socket_identity); }
  void remove_published_socket() override { session::remove_published_socket(files(), socket_identity); }
  void resize_console(uint16_t cols, uint16_t rows) final {
    {
      std::lock_guard guard(console_size->mutex);
      console_size->cols = cols;
      console_size->rows = rows;
    }
    resize_console_now(cols, rows);
  }

 protected:
  // The console's own resize; a failure is dropped.
  virtual void resize_console_now(uint16_t cols, uint16_t rows) = 0;
};


// A back end that holds its session files itself.
template <class Files>
class FileBackedHostOver : public FileBackedHost {
 public:
  explicit FileBackedHostOver(Files files) : directory(std::move(files)) {}
  Files directory;
  SessionFiles& files() override { return directory; }
  void release_lock() override { directory.close_lock(); }
};

// The agent as a back end starts it, in its console, with the supervisor's ends of the console's pipes.
struct StartedConsole {
  std::unique_ptr<ConsoleEnd> input;   // written by "console-writer"
  std::unique_ptr<ConsoleEnd> output;  // read by "console-reader"
  AgentWait wait;                      // "agent-exit"
  int32_t pid = 0;
  std::string cwd;  // the supervisor's working directory, as text
};

class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  // Resolves and starts the agent at the start size; the error is the start-up's ("agent_start").
  virtual CommandResult<StartedConsole> start(const HostArgs& args, ConsoleDimensions size) = 0;
  // Threads of the platform beside the session's own; false when one cannot start.
  virtual bool start_platform_threads(const std::shared_ptr<HostEventQueue>& queue) = 0;
  // A start-up that fails after the agent started: the agent and all it started end.
  virtual void abandon() = 0;
};

// Start-up after the lock is cleared, in its order: screen, bind name, agent, threads, publication
// of the socket, Info. A failure undoes what was built (the bind name removed, a started agent
// abandoned) and is the error to record in the lock file.
CommandStatus start_session(SessionHost& host, SessionFiles& files, FileIdentity& socket_identity, AgentLauncher& launcher,
                            const HostArgs& args, HookPoster poster);

// A supervisor with its lock taken: the path check interval, then the start-up (unless `ready`
// failed already: the lock file could not be cleared, say) and the session; a failed start is
// recorded in the lock file and is the result.
CommandResult<uint32_t> serve_session(std::unique_ptr<SessionHost> host, FileBackedHost& back_end, AgentLauncher& launcher,
                                      const HostArgs& args, CommandStatus ready, HookPoster poster);

// A client connection over a back end's socket calls (Ops: Socket, receive, send_all, shutdown,
// peer_is_this_user, wait_for_client, accept).
template <class Ops>
class SocketConnection final : public HostConnection {
 public:
  explicit SocketConnection(typename Ops::Socket socket) : socket_(std::move(socket)) {}
  IoResult<size_t> receive(uint8_t* buffer, size_t size) override { return Ops::receive(socket_, buffer, size); }
  IoStatus send_all(const uint8_t* bytes, size_t size) override { return Ops::send_all(socket_, bytes, size); }
  void shutdown() override { Ops::shutdown(socket_); }
  bool peer_is_this_user() override { return Ops::peer_is_this_user(socket_); }

 private:
  typename Ops::Socket socket_;
};

template <class Ops>
class SocketListener final : public HostListener {
 public:
  explicit SocketListener(typename Ops::Socket socket) : socket_(std::move(socket)) {}
  IoResult<bool> wait_for_client(std::chrono::milliseconds timeout) override {
    return Ops::wait_for_client(socket_, timeout);
  }
  IoResult<std::shared_ptr<HostConnection>> accept() override {
    auto accepted = Ops::accept(socket_);
    if (!accepted) return accepted.error();
    return std::shared_ptr<HostConnection>(std::make_shared<SocketConnection<Ops>>(std::move(accepted.value())));
  }

 private:
  typename Ops::Socket socket_;
};

}  // namespace brume::session
