// The session client on Linux: the directory rule of brume-session, AF_UNIX sockets with SO_PEERCRED,
// processes held as pidfds and the lock file of brume-session.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "brume/ide/core/private_files.h"
#include "brume/ide/peers/peer_process.h"
#include "brume/ide/peers/peer_server.h"
#include "brume/ide/peers/unix_socket.h"
#include "brume/ide/sessions/session_client.h"
#include "brume/ide/sessions/session_client_platform.h"
#include "brume/session/session_dir.h"

namespace brume::sessions {

using core::IoError;
using core::IoKind;

namespace {

// The braces follow the field order of SessionDirError: message, code, detail, kind, params_fault.
// Kind stays 0 because 2 belongs to "no_session_dir" alone.
SessionDirError session_dir_error(std::string message) { return {std::move(message), "session_dir", {}, 0, false}; }

// Gives a descriptor, or -1 with errno set. The kernel marks a pidfd close-on-exec by itself, so
// flags of 0 do not leak it into child programs.
int pidfd_open(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

namespace platform {

std::variant<size_t, IoError> receive(SocketHandle socket, void* out, size_t n) {
  // When a receive time-out is set and runs out, recv gives -1 with EAGAIN, so a time-out reaches
  // the caller as an error and never as the 0 that means end of stream.
  const ssize_t r = ::recv(socket, out, n, 0);
  if (r < 0) return core::io_error_from_errno(errno);
  return static_cast<size_t>(r);
}

std::optional<IoError> set_receive_timeout(SocketHandle socket, std::chrono::milliseconds timeout) {
  struct timeval tv {};
  // Whole seconds and the rest in microseconds, as tv_usec has to stay below one million: 1500 ms
  // becomes 1 s and 500000 us. A time-out of 0 leaves both at 0, which the socket layer takes as
  // no time-out.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (timeout.count() > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return core::io_error_from_errno(errno);
  return std::nullopt;
}

std::variant<std::shared_ptr<Socket>, IoError> connect(const std::string& path, Clock::time_point deadline) {
  return peers::unix_connect(path, deadline);
}

std::variant<int32_t, IoError> peer_pid(SocketHandle socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A pid of 0 is what the kernel reports for a peer outside this pid namespace. It names no
  // process that could be held, so it is refused like a failed call.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return core::io_error_from_errno(errno ? errno : ESRCH);
  }
  return cred.pid;
}

void send_stop_frame(SocketHandle socket) {
  // MSG_NOSIGNAL on the send matters here: a peer that has already closed would otherwise raise
  // SIGPIPE, which by default ends the whole bridge.
  static const uint8_t kStop[5] = {9, 0, 0, 0, 0};
  ::send(socket, kStop, sizeof kStop, MSG_NOSIGNAL);
}

std::optional<IoError> remove_file(const std::string& path) {
  // ENOENT counts as done, so it does not matter if another process removes the same file first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::io_error_from_errno(errno);
  return std::nullopt;
}

}  // namespace platform

std::optional<std::string> session_dir_variable() {
  const char* env = std::getenv("BRUME_SESSION_DIR");
  // Copied at once, since a later change of the environment may invalidate the pointer from
  // getenv.
  if (env && *env) return std::string(env);
  return std::nullopt;
}

std::variant<std::string, SessionDirError> resolve_session_dir(const std::optional<std::string>& override_dir) {
  auto resolved = brume::session::resolve_session_dir(override_dir);
  if (resolved) return resolved.value();
  const auto& e = resolved.error();
  SessionDirError out{e.message, e.code, {}, e.code == "no_session_dir" ? 2 : 0, false};
  return out;
}

std::variant<std::optional<std::string>, SessionDirError> open_session_dir(const std::optional<std::string>& override_dir) {
  auto resolved = resolve_session_dir(override_dir);
  if (auto* e = std::get_if<SessionDirError>(&resolved)) return *e;
  const std::string dir = std::get<std::string>(resolved);
  struct stat st {};
  // lstat looks at the name itself, so a dangling link counts as existing and goes on to the check
  // below. Only ENOENT means absent; after any other lstat failure the check below decides what is
  // reported.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  if (auto e = core::secure_existing_directory(dir)) return session_dir_error(e->text);
  return std::optional<std::string>(dir);
}

std::string socket_path_in_dir(const std::string& dir, const std::string& id) {
  return brume::session::session_socket_path(dir, id);
}
std::string lock_path_in_dir(const std::string& dir, const std::string& id) {
  return brume::session::session_lock_path(dir, id);
}

std::variant<std::vector<std::string>, std::string> list_session_socket_ids(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return core::io_error_from_errno(errno).text;
  std::vector<std::string> ids;
  while (dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    // The length test comes first: it keeps size() - 5 from wrapping on short names and drops a
    // bare ".sock", whose stem would be empty. "ab.sock" has 7 bytes and gives the stem "ab".
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    // An empty result means the stem is a session id. Other names are passed over without an
    // error, so a stray file does not spoil the listing.
    if (!session_id_error(stem)) ids.push_back(stem);
  }
  ::closedir(handle);
  // readdir promises no order. Comparing std::string values goes by unsigned bytes, which gives
  // the byte order the header states.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<FileIdentity> read_file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity identity;
  // Device and inode together name the file. file_id[1] stays 0 here, so the defaulted comparison
  // of two identities still works. An inode number can be given out again once its file is
  // deleted.
  identity.volume = static_cast<uint64_t>(st.st_dev);
  identity.file_id[0] = static_cast<uint64_t>(st.st_ino);
  identity.directory = S_ISDIR(st.st_mode);
  return identity;
}

std::variant<int, IoError> hand_over_socket(std::shared_ptr<Socket> socket) {
  // The duplicate refers to the same open connection, so the connection stays up when the Socket
  // closes its own descriptor. The caller owns the new one and has to close it.
  const int fd = ::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return core::io_error_from_errno(errno);
  return fd;
}

std::variant<bool, SessionDirError> try_session_lock(const std::string& dir, const std::string& id,
                                                     const std::function<std::optional<SessionDirError>()>& while_taken) {
  const std::string lock_path = lock_path_in_dir(dir, id);
  // The lock file is a local of this function, so it outlives the call of while_taken below.
  auto lock = brume::session::open_session_lock_file(dir, id);
  if (!lock) return cannot_use_error(lock_path, core::io_error_from_string(IoKind::Other, lock.error().text), "lock");
  auto attempt = brume::session::try_lock_file(lock.value());
  if (!attempt) return cannot_use_error(lock_path, core::io_error_from_string(IoKind::Other, attempt.error().text), "lock");
  // A lock held elsewhere is an answer and not an error: the result is false and while_taken does
  // not run.
  if (attempt.value() != brume::session::LockAttempt::Taken) return false;
  if (auto e = while_taken()) return *e;
  return true;
}

std::optional<HeldProcess> HeldProcess::hold(int32_t pid) {
  // 0 and below name a process group or every process, never one process.
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  // The pid is looked up once, here, and the descriptor then stays with whichever process had it
  // at this moment. A caller that got the pid earlier has to check by other means that it still
  // names the same process.
  const int fd = pidfd_open(pid);
  if (fd < 0) return std::nullopt;
  return HeldProcess(fd, pid);
}

HeldProcess::~HeldProcess() {
  // A moved-from object holds kNone (-1) and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::alive() const {
  // A time-out of 0 makes poll answer at once; a result of 0 means nothing is ready, so the
  // process still runs. One that has ended but is not yet reaped counts as ended.
  struct pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // a pidfd reads ready once its process has ended
}

std::optional<IoError> HeldProcess::terminate() const {
  // SIGKILL cannot be caught, so the process gets no chance to clean up. Success means the signal
  // was sent, not that the process is gone; wait_exit and alive tell that.
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return std::nullopt;
  // errno is turned into an error before alive() runs, as its poll may overwrite errno.
  IoError e = core::io_error_from_errno(errno);
  if (!alive()) return std::nullopt;
  return e;
}

void HeldProcess::wait_exit(Clock::time_point deadline) const {
  // Rounded up so that a last part of a millisecond is still waited for: 0.4 ms left gives 1,
  // where rounding down would give 0 and return early. The caller is not told whether the exit or
  // the deadline came first and asks alive() for that.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return;
  struct pollfd p {fd_, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(left)) < 0 && errno == EINTR) {
  }
}

std::optional<int64_t> process_start_unix_ms(int32_t pid) {
  // The ticks count from boot, so they need the boot time and the tick rate to become a date.
  auto ticks = peers::process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  FILE* stat = std::fopen("/proc/stat", "re");
  if (!stat) return std::nullopt;
  long long boot = -1;
  char line[256];
  while (std::fgets(line, sizeof line, stat)) {
    // The btime line holds the boot time in whole seconds since the epoch. Lines longer than the
    // buffer arrive in pieces, which simply fail to match.
    if (std::sscanf(line, "btime %lld", &boot) == 1) break;
  }
  std::fclose(stat);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  // Multiplied before dividing, to keep the part below a second. With 100 ticks a second, a boot
  // at 1700000000 and 12345 ticks give 1700000000000 + 123450 = 1700000123450. As btime has whole
  // seconds only, compare the result with some tolerance.
  return boot * 1000 + static_cast<int64_t>(*ticks) * 1000 / hz;
}

}  // namespace brume::sessions
