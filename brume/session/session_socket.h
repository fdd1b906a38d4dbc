#pragma once
// Unix-domain sockets of a session and the client-side probes: connect, Info query, list, stop.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/session_records.h"

namespace brume::session {

using Deadline = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }

 private:
  int fd_ = -1;
};

IoStatus check_unix_socket_path(const std::string& path);
IoResult<Socket> connect_unix_socket(const std::string& path);
IoResult<Socket> listen_unix_socket(const std::string& path);
IoResult<Socket> accept_connection(int listener);
enum class PollResult { Ready, NotReady };
IoResult<PollResult> poll_listener(int listener, std::chrono::nanoseconds timeout);
IoStatus set_read_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout);
IoStatus set_write_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout);
IoResult<size_t> socket_recv(int fd, void* buffer, size_t size);
IoResult<size_t> socket_send(int fd, const void* buffer, size_t size);
IoStatus send_all(int fd, const void* buffer, size_t size);
void socket_shutdown(int fd);
IoResult<int32_t> socket_peer_pid(int fd);
// The uid of the process at the other end.
IoResult<unsigned> socket_peer_uid(int fd);

IoResult<Socket> connect_with_deadline(const std::string& path, Deadline deadline);
CommandResult<std::optional<Socket>> connect_session(const std::string& dir, const std::string& id);
CommandStatus remove_stale_socket(const std::string& dir, const std::string& id);
CommandError cannot_use_error(const std::string& dir, const std::string& id, const IoError& error);
CommandError signal_error(int32_t pid, const IoError& error);
Result<Info, std::string> query_session_info(int fd);

struct UnreadableSession {
  std::string id;
  std::string reason;
};
struct SessionListing {
  std::vector<Info> sessions;
  std::vector<UnreadableSession> unreadable;
};
CommandResult<SessionListing> list_sessions(const std::optional<std::string>& option);

enum class StopResult { Stopped, Absent, ChildSurvived };
const char* stop_result_word(StopResult result);
struct StopOutcome {
  std::string id;
  StopResult result = StopResult::Absent;
  std::optional<int32_t> surviving_child_pid;
};
CommandResult<StopOutcome> stop_session(const std::optional<std::string>& option, const std::string& id,
                                        Millis grace);

// A process held by a pidfd, so that signals and checks never reach a process that reused its id.
class ProcessPin {
 public:
  ProcessPin() = default;
  ProcessPin(int pidfd, int32_t pid) : fd_(pidfd), pid_(pid) {}
  ProcessPin(ProcessPin&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }
  ProcessPin& operator=(ProcessPin&& other) noexcept;
  ~ProcessPin();
  static IoResult<ProcessPin> open(int32_t pid);
  // Pins pid only while its parent is parent_pid (checked after the pidfd is open).
  static std::optional<ProcessPin> open_child_of(int32_t pid, int32_t parent_pid);
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int32_t pid() const { return pid_; }
  bool alive() const;
  IoStatus signal(int sig) const;
  void wait_exit(Deadline deadline) const;

 private:
  int fd_ = -1;
  int32_t pid_ = -1;
};

bool process_is_alive(int32_t pid);

// A process's state letter and parent, from /proc/<pid>/stat; none once the process has gone, even
// while it is being read.
struct ProcessStat {
  char state = '?';
  int32_t parent = 0;
};
std::optional<ProcessStat> read_process_stat(int32_t pid);
// The same from a /proc/<pid>/stat opened before; the descriptor stays open.
std::optional<ProcessStat> read_process_stat_at(int stat_fd);

}  // namespace brume::session
