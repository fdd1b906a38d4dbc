#pragma once
// The bridge's client of the brume-session directory: the Info record as the bridge reads it, the
// directory rule of the supervisor, session sockets, the Info query, and the stop of one session.
// Processes are held as pidfds and signalled only through them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brume/ide/core/io_error.h"
#include "brume/ide/json/value.h"

namespace brume::peers {
class Socket;
}

namespace brume::sessions {

using peers::Socket;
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

std::variant<std::string, SessionDirError> resolve_session_dir(const std::optional<std::string>& override_dir);
// None when the directory does not exist.
std::variant<std::optional<std::string>, SessionDirError> open_session_dir(const std::optional<std::string>& override_dir);

std::string socket_path_in_dir(const std::string& dir, const std::string& id);
std::string lock_path_in_dir(const std::string& dir, const std::string& id);
SessionDirError cannot_use_error(const std::string& path, const core::IoError& error, const std::string& code);

// A connected socket, none when nobody listens (no file, or refused), or the "socket" error.
std::variant<std::shared_ptr<Socket>, std::monostate, SessionDirError> connect_session_socket(const std::string& dir,
                                                                                              const std::string& id);
std::variant<SessionInfo, std::string> query_session_info(int socket);
bool wait_for_close(int socket, Clock::time_point deadline);
std::optional<int32_t> socket_peer_pid(int socket);

// A process held from now on: signals reach this process even when its pid is reused.
class HeldProcess {
 public:
  // None for a pid of 0 or below, the library's own process, or one that is gone.
  static std::optional<HeldProcess> hold(int32_t pid);
  HeldProcess(HeldProcess&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}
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
  HeldProcess(int fd, int32_t pid) : fd_(fd), pid_(pid) {}
  int fd_;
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
