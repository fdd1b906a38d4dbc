#include "brume/ide/sessions/session_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "brume/ide/core/private_files.h"
#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_process.h"
#include "brume/ide/peers/peer_server.h"
#include "brume/ide/peers/unix_socket.h"
#include "brume/session/session_dir.h"

namespace brume::sessions {

using core::IoError;
using core::IoKind;
using json::Value;

namespace {

constexpr uint32_t kPayloadLimit = 16777216;
constexpr uint8_t kInfoKind = 2;
const char* const kKindNames[] = {"", "Hello", "Info", "Input", "Resize", "Output", "Exit", "Hook", "HookAnswer", "Stop"};

std::vector<json::Field> info_fields(SessionInfo& info) {
  auto text = [](std::string& out) { return [&out](const Value& v) { out = std::string(json::read_string_member(v)); }; };
  auto optional_text = [](std::optional<std::string>& out) {
    return [&out](const Value& v) {
      if (!v.is_null()) out = std::string(json::read_string_member(v));
    };
  };
  return {
      {"id", true,
       [&info](const Value& v) {
         info.id = std::string(json::read_string_member(v));
         if (auto e = session_id_error(info.id)) throw json::Fault(*e);
       }},
      {"protocol_version", true, [&info](const Value& v) { info.protocol_version = json::read_u32_member(v); }},
      {"cmd", true,
       [&info](const Value& v) {
         if (!v.is_array()) json::fail_invalid_type(v, "a sequence");
         for (const Value& part : v.as_array()) info.cmd.emplace_back(json::read_string_member(part));
       }},
      {"cwd", true, text(info.cwd)},
      {"created_at_ms", true, [&info](const Value& v) { info.created_at_ms = json::read_u64_member(v); }},
      {"child_pid", false,
       [&info](const Value& v) {
         if (v.is_null()) return;
         if (!v.is_signed() && !v.is_unsigned()) json::fail_invalid_type(v, "i32");
         const bool fits = v.is_signed() ? v.as_signed() >= INT32_MIN && v.as_signed() <= INT32_MAX
                                         : v.as_unsigned() <= static_cast<uint64_t>(INT32_MAX);
         if (!fits) json::fail_invalid_value(v, "i32");
         info.child_pid = static_cast<int32_t>(v.is_signed() ? v.as_signed() : static_cast<int64_t>(v.as_unsigned()));
       }},
      {"owner", false, optional_text(info.owner)},
      {"launch_session", false, optional_text(info.launch_session)},
      {"hooks", false,
       [&info](const Value& v) {
         if (!v.is_bool()) json::fail_invalid_type(v, "a boolean");
         info.hooks = v.as_bool();
       }},
  };
}

SessionDirError session_dir_error(std::string message) { return {std::move(message), "session_dir", {}, 0, false}; }

// Reads exactly n bytes; 0: all, 1: the stream ended first, else the errno.
int read_exactly(int socket, uint8_t* out, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::recv(socket, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return -1;
    got += static_cast<size_t>(r);
  }
  return 0;
}

bool set_receive_timeout(int socket, std::chrono::milliseconds timeout) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (timeout.count() > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::variant<SessionInfo, std::string> read_first_info(int socket) {
  for (;;) {
    uint8_t header[5];
    size_t got = 0;
    int rc = read_exactly(socket, header, sizeof header, got);
    if (rc == -1) return std::string(got == 0 ? "the supervisor closed the socket before Info" : "the stream ends inside a frame header");
    if (rc == EAGAIN || rc == EWOULDBLOCK || rc == ETIMEDOUT) return std::string("no Info within 1000 ms");
    if (rc != 0) return core::io_error_from_errno(rc).text;
    const uint32_t length = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
    if (length > kPayloadLimit) {
      return "a frame payload of " + std::to_string(length) + " bytes, over the limit of " + std::to_string(kPayloadLimit);
    }
    std::string payload(length, '\0');
    rc = read_exactly(socket, reinterpret_cast<uint8_t*>(payload.data()), length, got);
    if (rc == -1) return std::string("the stream ends inside a frame payload");
    if (rc == EAGAIN || rc == EWOULDBLOCK || rc == ETIMEDOUT) return std::string("no Info within 1000 ms");
    if (rc != 0) return core::io_error_from_errno(rc).text;
    const uint8_t kind = header[0];
    if (kind == 0 || kind > 9) continue;
    if (kind != kInfoKind) return std::string("the first frame is ") + kKindNames[kind] + ", not Info";
    set_receive_timeout(socket, std::chrono::milliseconds(0));
    auto info = session_info_from_payload(payload);
    if (auto* e = std::get_if<std::string>(&info)) return "an Info that is not readable: " + *e;
    return info;
  }
}

int pidfd_open(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::optional<std::string> session_id_error(const std::string& text) {
  if (brume::session::parse_session_id(text)) return std::nullopt;
  return "`" + text + "` is not a session id: 12 characters of a-z and 2-7";
}

std::variant<SessionInfo, std::string> session_info_from_payload(std::string_view payload) {
  SessionInfo info;
  try {
    info.json = json::parse(payload, json::kDefaultDepthLimit);
    auto fields = info_fields(info);
    if (info.json.is_array()) {
      json::read_record(info.json, "struct Info", fields);
      return info;
    }
    if (!info.json.is_object()) json::fail_invalid_type(info.json, "struct Info");
    std::vector<json::TextField> text_fields;
    for (auto& f : fields) {
      text_fields.push_back({f.name, f.required, [read = f.read](json::Reader& r) { read(r.parse_value(json::kDefaultDepthLimit)); }});
    }
    json::Reader reader(payload);
    json::read_record_text(reader, "struct Info", text_fields);
  } catch (const json::Fault& fault) {
    return fault.text();
  }
  return info;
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

SessionDirError cannot_use_error(const std::string& path, const IoError& error, const std::string& code) {
  return {"cannot use " + path + ": " + error.text, code, {}, 0, false};
}

std::variant<std::shared_ptr<Socket>, std::monostate, SessionDirError> connect_session_socket(const std::string& dir,
                                                                                              const std::string& id) {
  const std::string path = socket_path_in_dir(dir, id);
  auto connected = peers::unix_connect(path, Clock::now() + std::chrono::seconds(1));
  if (auto* e = std::get_if<IoError>(&connected)) {
    if (e->kind == IoKind::NotFound || e->kind == IoKind::ConnectionRefused) return std::monostate{};
    return cannot_use_error(path, *e, "socket");
  }
  return std::get<std::shared_ptr<Socket>>(std::move(connected));
}

std::variant<SessionInfo, std::string> query_session_info(int socket) {
  if (!set_receive_timeout(socket, std::chrono::milliseconds(1000))) return core::io_error_from_errno(errno).text;
  auto result = read_first_info(socket);
  set_receive_timeout(socket, std::chrono::milliseconds(0));
  return result;
}

bool wait_for_close(int socket, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!set_receive_timeout(socket, left)) return false;
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT && errno != EINTR) return true;
  }
}

std::optional<int32_t> socket_peer_pid(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return cred.pid;
}

std::optional<HeldProcess> HeldProcess::hold(int32_t pid) {
  // 0 and below name a process group or every process, never one process.
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  const int fd = pidfd_open(pid);
  if (fd < 0) return std::nullopt;
  return HeldProcess(fd, pid);
}

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::alive() const {
  struct pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // a pidfd reads ready once its process has ended
}

std::optional<IoError> HeldProcess::terminate() const {
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return std::nullopt;
  IoError e = core::io_error_from_errno(errno);
  if (!alive()) return std::nullopt;
  return e;
}

void HeldProcess::wait_exit(Clock::time_point deadline) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return;
  struct pollfd p {fd_, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(left)) < 0 && errno == EINTR) {
  }
}

std::optional<int64_t> process_start_unix_ms(int32_t pid) {
  auto ticks = peers::process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  FILE* stat = std::fopen("/proc/stat", "re");
  if (!stat) return std::nullopt;
  long long boot = -1;
  char line[256];
  while (std::fgets(line, sizeof line, stat)) {
    if (std::sscanf(line, "btime %lld", &boot) == 1) break;
  }
  std::fclose(stat);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  return boot * 1000 + static_cast<int64_t>(*ticks) * 1000 / hz;
}

const char* stop_outcome_word(StopOutcome outcome) {
  switch (outcome) {
    case StopOutcome::Stopped: return "stopped";
    case StopOutcome::Absent: return "absent";
    case StopOutcome::ChildSurvived: return "child_survived";
  }
  return "stopped";
}

std::variant<StopResult, SessionDirError> stop_session(const std::optional<std::string>& override_dir, const std::string& id,
                                                        std::chrono::milliseconds grace) {
  auto opened = open_session_dir(override_dir);
  if (auto* e = std::get_if<SessionDirError>(&opened)) return *e;
  if (!std::get<std::optional<std::string>>(opened)) return StopResult{};
  const std::string dir = *std::get<std::optional<std::string>>(opened);
  const std::string socket_path = socket_path_in_dir(dir, id);
  auto connected = connect_session_socket(dir, id);
  if (auto* e = std::get_if<SessionDirError>(&connected)) return *e;
  if (std::holds_alternative<std::monostate>(connected)) return StopResult{};
  auto socket = std::get<std::shared_ptr<Socket>>(std::move(connected));
  auto supervisor_pid = socket_peer_pid(socket->fd());
  if (!supervisor_pid) return cannot_use_error(socket_path, core::io_error_from_errno(errno ? errno : ESRCH), "socket");
  // Both processes are held from here on, so a reused pid is never signalled.
  auto supervisor = HeldProcess::hold(*supervisor_pid);
  std::optional<HeldProcess> child;
  auto info = query_session_info(socket->fd());
  if (auto* record = std::get_if<SessionInfo>(&info); record && record->child_pid) {
    child = HeldProcess::hold(*record->child_pid);
    auto started = child ? process_start_unix_ms(child->pid()) : std::nullopt;
    if (child && (!started || *started > static_cast<int64_t>(record->created_at_ms))) child.reset();
  }
  static const uint8_t kStop[5] = {9, 0, 0, 0, 0};
  ::send(socket->fd(), kStop, sizeof kStop, MSG_NOSIGNAL);
  if (wait_for_close(socket->fd(), Clock::now() + grace)) {
    if (child && child->alive()) return StopResult{StopOutcome::ChildSurvived, child->pid()};
    return StopResult{StopOutcome::Stopped, std::nullopt};
  }
  if (supervisor) {
    if (auto e = supervisor->terminate()) {
      return SessionDirError{"cannot signal the supervisor " + std::to_string(*supervisor_pid) + ": " + e->text, "process", {}, 0, false};
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  wait_for_close(socket->fd(), deadline);
  const std::string lock_path = lock_path_in_dir(dir, id);
  for (;;) {
    auto lock = brume::session::open_session_lock_file(dir, id);
    if (!lock) return cannot_use_error(lock_path, core::io_error_from_string(IoKind::Other, lock.error().text), "lock");
    auto attempt = brume::session::try_lock_file(lock.value());
    if (!attempt) return cannot_use_error(lock_path, core::io_error_from_string(IoKind::Other, attempt.error().text), "lock");
    if (attempt.value() == brume::session::LockAttempt::Taken) {
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return cannot_use_error(socket_path, core::io_error_from_errno(errno), "socket");
      }
      break;
    }
    auto again = connect_session_socket(dir, id);
    if (auto* e = std::get_if<SessionDirError>(&again)) return *e;
    if (auto* s = std::get_if<std::shared_ptr<Socket>>(&again)) {
      auto pid = socket_peer_pid((*s)->fd());
      if (pid && pid != supervisor_pid) break;  // a new supervisor serves the id
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!child) return StopResult{StopOutcome::Stopped, std::nullopt};
  child->wait_exit(deadline);
  if (child->alive()) {
    child->terminate();
    child->wait_exit(Clock::now() + std::chrono::seconds(2));
  }
  if (child->alive()) return StopResult{StopOutcome::ChildSurvived, child->pid()};
  return StopResult{StopOutcome::Stopped, std::nullopt};
}

}  // namespace brume::sessions
