#pragma once
// The bridge's client of the brume-session directory: the Info record as the bridge reads it, the
// directory rule of the supervisor, its listing, session sockets, the Info query, the session lock
// and the stop of one session. Processes are held (pidfds, process handles) and signalled only
// through what holds them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brume/ide/core/io_error.h"
#include "brume/ide/json/value.h"
#include "brume/ide/peers/native_socket.h"

namespace brume::peers {
class Socket;
}

namespace brume::sessions {

using peers::Socket;
using SocketHandle = peers::NativeSocket;
using Clock = std::chrono::steady_clock;

struct SessionInfo {
  std::string id;
  uint32_t protocol_version = 0;
  std::vector<std::string> cmd;
  std::string cwd;
  uint64_t created_at_ms = 0;
  std::optional<int32_t> child_pid;
  std::optional<std::string> owner;
  std::optional<std::string> launch_session;
  bool hooks = false;
  json::Value json;  // the object as the supervisor sent it
};

// The payload of an Info frame; the failure is the reading's text.
std::variant<SessionInfo, std::string> session_info_from_payload(std::string_view payload);
std::optional<std::string> session_id_error(const std::string& text);  // none: a session id

struct SessionDirError {
  std::string message;
  std::string code;  // "session_dir", "no_session_dir", "lock", "socket", "process"
  std::optional<std::string> detail;
  int kind = 0;  // 2 for "no_session_dir"
  bool params_fault = false;
};

// BRUME_SESSION_DIR when it is set and not empty.
std::optional<std::string> session_dir_variable();
std::variant<std::string, SessionDirError> resolve_session_dir(const std::optional<std::string>& override_dir);
// None when the directory does not exist.
std::variant<std::optional<std::string>, SessionDirError> open_session_dir(const std::optional<std::string>& override_dir);

std::string socket_path_in_dir(const std::string& dir, const std::string& id);
std::string lock_path_in_dir(const std::string& dir, const std::string& id);
SessionDirError cannot_use_error(const std::string& path, const core::IoError& error, const std::string& code);

// The ids of the "<id>.sock" files of a directory, in byte order; the failure's text.
std::variant<std::vector<std::string>, std::string> list_session_socket_ids(const std::string& dir);

// Which file a path names, read without following a final link; none when it cannot be read.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file_id[2] = {};
  bool directory = false;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> read_file_identity(const std::string& path);

// A connected socket, none when nobody listens (no file, or refused), or the "socket" error.
std::variant<std::shared_ptr<Socket>, std::monostate, SessionDirError> connect_session_socket(const std::string& dir,
                                                                                              const std::string& id);
// The connection as a descriptor of its own, for a watcher that closes it; `socket` is let go.
std::variant<int, core::IoError> hand_over_socket(std::shared_ptr<Socket> socket);
std::variant<SessionInfo, std::string> query_session_info(SocketHandle socket);
bool wait_for_close(SocketHandle socket, Clock::time_point deadline);
std::optional<int32_t> socket_peer_pid(SocketHandle socket);

// The lock a supervisor holds for its whole life, tried without waiting: false when it is held
// elsewhere (a live session); true when it was taken (a stale one), after `while_taken` ran with
// the lock held. An error of `while_taken` is the result.
std::variant<bool, SessionDirError> try_session_lock(const std::string& dir, const std::string& id,
                                                     const std::function<std::optional<SessionDirError>()>& while_taken);

// A process held from now on: signals reach this process even when its pid is reused.
class HeldProcess {
 public:
  // None for a pid of 0 or below, the library's own process, or one that is gone.
  static std::optional<HeldProcess> hold(int32_t pid);
#ifdef _WIN32
  using Native = void*;  // a process handle
  static constexpr Native kNone = nullptr;
#else
  using Native = int;  // a pidfd
  static constexpr Native kNone = -1;
#endif
  HeldProcess(HeldProcess&& other) noexcept : fd_(std::exchange(other.fd_, kNone)), pid_(other.pid_) {}
  HeldProcess& operator=(HeldProcess&& other) noexcept {
    std::swap(fd_, other.fd_);
    pid_ = other.pid_;
    return *this;
  }
  ~HeldProcess();
  int32_t pid() const { return pid_; }
  bool alive() const;
  std::optional<core::IoError> terminate() const;  // gone already is no error
  void wait_exit(Clock::time_point deadline) const;

 private:
  HeldProcess(Native fd, int32_t pid) : fd_(fd), pid_(pid) {}
  Native fd_;
  int32_t pid_;
};

// Milliseconds since the Unix epoch at which the process started, from its start ticks.
std::optional<int64_t> process_start_unix_ms(int32_t pid);

enum class StopOutcome { Stopped, Absent, ChildSurvived };
struct StopResult {
  StopOutcome outcome = StopOutcome::Absent;
  std::optional<int32_t> surviving_child;
};
std::variant<StopResult, SessionDirError> stop_session(const std::optional<std::string>& override_dir,
                                                        const std::string& id, std::chrono::milliseconds grace);
const char* stop_outcome_word(StopOutcome outcome);

}  // namespace brume::sessions
