#include "brume/session/session_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "brume/session/session_dir.h"
#include "brume/session/probe_steps.h"
#include "brume/session/session_frames.h"
#include "kernel/base/utf8.h"

namespace brume::session {
namespace {

using Clock = std::chrono::steady_clock;

IoResult<sockaddr_un> unix_socket_address(const std::string& path, socklen_t& length) {
  if (!quill::util::IsValidUtf8(path)) return IoError{IoKind::InvalidInput, "the socket path is no UTF-8"};
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path)
    return IoError{IoKind::InvalidInput,
                   "the socket path " + path + " has " + std::to_string(path.size()) + " bytes, too many for sun_path"};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

IoResult<Socket> new_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error(errno);
  return Socket(fd);
}

IoStatus set_timeout(int fd, int option, std::optional<std::chrono::nanoseconds> timeout) {
  timeval value{};
  if (timeout) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
    if (ms <= 0) ms = 1;
    if (ms > 4294967295LL) ms = 4294967295LL;
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
  }
  if (setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return errno_error(errno);
  return Done{};
}

IoError recv_error(int err) {
  IoError error = errno_error(err);
  if (err == EAGAIN || err == EWOULDBLOCK) error.kind = IoKind::WouldBlock;
  return error;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

IoStatus check_unix_socket_path(const std::string& path) {
  socklen_t length = 0;
  auto address = unix_socket_address(path, length);
  if (!address) return address.error();
  return Done{};
}

IoResult<Socket> connect_unix_socket(const std::string& path) {
  socklen_t length = 0;
  auto address = unix_socket_address(path, length);
  if (!address) return address.error();
  auto sock = new_socket();
  if (!sock) return sock;
  int rc;
  do rc = connect(sock->fd(), reinterpret_cast<const sockaddr*>(&address.value()), length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_error(errno);
  return sock;
}

IoResult<Socket> listen_unix_socket(const std::string& path) {
  socklen_t length = 0;
  auto address = unix_socket_address(path, length);
  if (!address) return address.error();
  auto sock = new_socket();
  if (!sock) return sock;
  if (bind(sock->fd(), reinterpret_cast<const sockaddr*>(&address.value()), length) != 0) return errno_error(errno);
  if (listen(sock->fd(), 128) != 0) return errno_error(errno);
  return sock;
}

IoResult<Socket> accept_connection(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return Socket(fd);
}

IoResult<PollResult> poll_listener(int listener, std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms > std::numeric_limits<int>::max() || ms < 0) ms = std::numeric_limits<int>::max();
  pollfd entry{listener, POLLIN, 0};
  int rc = poll(&entry, 1, int(ms));
  if (rc < 0) {
    if (errno == EINTR) return PollResult::NotReady;
    return errno_error(errno);
  }
  if (rc == 0) return PollResult::NotReady;
  if (entry.revents & POLLIN) return PollResult::Ready;
  if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", unsigned(entry.revents));
    return IoError{IoKind::Other, std::string("the listener failed: the poll events ") + text};
  }
  return PollResult::NotReady;
}

IoStatus set_read_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}
IoStatus set_write_timeout(int fd, std::optional<std::chrono::nanoseconds> timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

IoResult<size_t> socket_recv(int fd, void* buffer, size_t size) {
  size = std::min<size_t>(size, 2147483647);
  for (;;) {
    ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return recv_error(errno);
  }
}

IoResult<size_t> socket_send(int fd, const void* buffer, size_t size) {
  size = std::min<size_t>(size, 2147483647);
  for (;;) {
    ssize_t n = send(fd, buffer, size, MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return recv_error(errno);
  }
}

IoStatus send_all(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    auto n = socket_send(fd, p, size);
    if (!n) return n.error();
    if (n.value() == 0) return IoError{IoKind::WriteZero, "failed to write whole buffer"};
    p += n.value();
    size -= n.value();
  }
  return Done{};
}

void socket_shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

IoResult<int32_t> socket_peer_pid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno_error(errno);
  if (cred.pid <= 0) return IoError{IoKind::Other, "the system names no peer of the socket"};
  return int32_t(cred.pid);
}

IoResult<unsigned> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno_error(errno);
  return unsigned(cred.uid);
}

IoResult<Socket> connect_with_deadline(const std::string& path, Deadline deadline) {
  const IoError late{IoKind::TimedOut, "the connect to " + path + " did not end before the deadline"};
  socklen_t length = 0;
  auto address = unix_socket_address(path, length);
  if (!address) return address.error();
  auto sock = new_socket();
  if (!sock) return sock;
  // A listener whose backlog is full keeps a blocking connect waiting; the send time limit bounds
  // that wait, and the connect then fails with EAGAIN.
  auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  if (auto limited = set_write_timeout(sock->fd(), left); !limited) return limited.error();
  int rc;
  do rc = connect(sock->fd(), reinterpret_cast<const sockaddr*>(&address.value()), length);
  while (rc != 0 && errno == EINTR && Clock::now() <= deadline);
  if (rc != 0) return errno == EAGAIN || errno == EINTR ? late : errno_error(errno);
  if (auto cleared = set_write_timeout(sock->fd(), std::nullopt); !cleared) return cleared.error();
  if (Clock::now() > deadline) return late;
  return sock;
}

CommandError cannot_use_error(const std::string& dir, const std::string& id, const IoError& error) {
  return probe_steps::cannot_use(session_socket_path(dir, id), error);
}

CommandError signal_error(int32_t pid, const IoError& error) {
  return probe_steps::cannot_signal(pid, error);
}

CommandResult<std::optional<Socket>> connect_session(const std::string& dir, const std::string& id) {
  auto sock = connect_with_deadline(session_socket_path(dir, id), Clock::now() + std::chrono::seconds(1));
  if (sock) return std::optional<Socket>(std::move(sock.value()));
  if (probe_steps::means_no_supervisor(sock.error())) return std::optional<Socket>();
  return cannot_use_error(dir, id, sock.error());
}

CommandStatus remove_stale_socket(const std::string& dir, const std::string& id) {
  if (unlink(session_socket_path(dir, id).c_str()) == 0 || errno == ENOENT) return Done{};
  return cannot_use_error(dir, id, errno_error(errno));
}

Result<Info, std::string> query_session_info(int fd) {
  return query_info_from([fd](uint8_t* buffer, size_t size) { return socket_recv(fd, buffer, size); },
                         [fd](std::optional<std::chrono::nanoseconds> limit) { return set_read_timeout(fd, limit); });
}

CommandResult<SessionListing> list_sessions(const std::optional<std::string>& option) {
  auto dir = existing_session_dir(option);
  if (!dir) return dir.error();
  if (!dir->has_value()) return SessionListing{};
  const std::string& path = **dir;
  auto ids = list_session_ids(path);
  if (!ids) return probe_steps::cannot_list(path, ids.error());
  return probe_steps::probe_ids<SessionListing>(
      ids.value(), [&](const std::string& id) { return connect_session(path, id); },
      [](const Socket& sock) { return query_session_info(sock.fd()); });
}

// ---- processes ----

ProcessPin& ProcessPin::operator=(ProcessPin&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}
ProcessPin::~ProcessPin() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<ProcessPin> ProcessPin::open(int32_t pid) {
  if (pid <= 0) return IoError{IoKind::InvalidInput, "no process id " + std::to_string(pid)};
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno_error(errno);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ProcessPin(fd, pid);
}

// Read with plain reads: a file stream throws from the read when the process ends after the open
// (the read fails with ESRCH), and that would end the supervisor.
std::optional<ProcessStat> read_process_stat(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto stat = read_process_stat_at(fd);
  ::close(fd);
  return stat;
}

std::optional<ProcessStat> read_process_stat_at(int stat_fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::pread(stat_fd, buffer, sizeof buffer, off_t(text.size()))) > 0) text.append(buffer, size_t(n));
  if (n < 0) return std::nullopt;
  // The name in parentheses may itself hold spaces and parentheses: the fields follow the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  ProcessStat stat;
  if (!(rest >> state >> stat.parent) || state.size() != 1) return std::nullopt;
  stat.state = state[0];
  return stat;
}

std::optional<ProcessPin> ProcessPin::open_child_of(int32_t pid, int32_t parent_pid) {
  auto pin = open(pid);
  if (!pin) return std::nullopt;
  const auto stat = read_process_stat(pid);
  if (!stat || stat->parent != parent_pid) return std::nullopt;
  return std::move(pin.value());
}

bool ProcessPin::alive() const {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, 0) == 0;
}

IoStatus ProcessPin::signal(int sig) const {
  if (syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0 || errno == ESRCH) return Done{};
  return errno_error(errno);
}

void ProcessPin::wait_exit(Deadline deadline) const {
  while (alive() && Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd_, POLLIN, 0};
    poll(&entry, 1, int(std::max<int64_t>(1, std::min<int64_t>(left, 1000))));
  }
}

bool process_is_alive(int32_t pid) {
  if (pid < 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

bool wait_socket_closed(int fd, Deadline deadline) {
  return probe_steps::wait_socket_closed<Clock>(
      deadline, [fd](std::chrono::nanoseconds limit) { return set_read_timeout(fd, limit); },
      [fd](uint8_t* buffer, size_t size) { return socket_recv(fd, buffer, size); });
}

CommandStatus wait_for_lock_release(const std::string& dir, const std::string& id, int32_t supervisor,
                                    Deadline deadline) {
  for (;;) {
    auto lock = open_session_lock(dir, id);
    if (!lock) return lock.error();
    auto attempt = try_lock_file(lock.value());
    if (!attempt) return lock_error(dir, id, attempt.error());
    if (attempt.value() == LockAttempt::Taken) return remove_stale_socket(dir, id);
    auto sock = connect_session(dir, id);
    if (!sock) return sock.error();
    if (sock->has_value()) {
      auto peer = socket_peer_pid((*sock)->fd());
      if (peer && peer.value() != supervisor) return Done{};
    }
    if (Clock::now() >= deadline) return Done{};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

CommandResult<StopOutcome> stop_session(const std::optional<std::string>& option, const std::string& id,
                                        Millis grace) {
  auto dir = ensure_session_dir(option);
  if (!dir) return dir.error();
  auto connected = connect_session(dir.value(), id);
  if (!connected) return connected.error();
  if (!connected->has_value()) return StopOutcome{id, StopResult::Absent, std::nullopt};
  Socket sock = std::move(**connected);
  auto supervisor_pid = socket_peer_pid(sock.fd());
  if (!supervisor_pid) return cannot_use_error(dir.value(), id, supervisor_pid.error());
  auto supervisor = ProcessPin::open(supervisor_pid.value());
  if (!supervisor) return cannot_use_error(dir.value(), id, supervisor.error());
  // The agent is pinned while the supervisor still holds it, so later checks and signals cannot
  // reach a process that took over its id.
  std::optional<ProcessPin> agent;
  if (auto info = query_session_info(sock.fd()); info && info->child_pid)
    agent = ProcessPin::open_child_of(*info->child_pid, supervisor_pid.value());
  (void)frame_write(sock.fd(), frame::Stop{});
  (void)supervisor->signal(SIGTERM);
  if (!wait_socket_closed(sock.fd(), Clock::now() + grace)) {
    if (auto killed = supervisor->signal(SIGKILL); !killed) return signal_error(supervisor_pid.value(), killed.error());
    Deadline window = Clock::now() + std::chrono::seconds(2);
    wait_socket_closed(sock.fd(), window);
    if (auto released = wait_for_lock_release(dir.value(), id, supervisor_pid.value(), window); !released)
      return released.error();
    if (agent) {
      agent->wait_exit(window);
      if (agent->alive()) (void)agent->signal(SIGKILL);
      agent->wait_exit(Clock::now() + std::chrono::seconds(2));
    }
  }
  if (agent && agent->alive()) return StopOutcome{id, StopResult::ChildSurvived, agent->pid()};
  return StopOutcome{id, StopResult::Stopped, std::nullopt};
}

// ---- frames over a connected descriptor ----

IoStatus frame_write(int fd, const SessionFrame& frame) {
  auto bytes = frame_encode(frame);
  if (!bytes) return bytes.error();
  return send_all(fd, bytes->data(), bytes->size());
}

IoResult<std::variant<RawFrame, StreamEnd>> frame_read_raw(int fd) {
  return frame_read_raw_from([fd](uint8_t* buffer, size_t size) { return socket_recv(fd, buffer, size); });
}

std::optional<SessionFrame> frame_read_before(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  if (!set_read_timeout(fd, std::chrono::duration_cast<std::chrono::nanoseconds>(left))) return std::nullopt;
  return next_session_frame([fd](uint8_t* buffer, size_t size) { return socket_recv(fd, buffer, size); });
}

}  // namespace brume::session
