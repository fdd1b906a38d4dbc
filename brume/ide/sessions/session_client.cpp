/*
 * Talks to the supervisor of a session over its socket: connects, reads the Info frame that
 * describes the session, and stops the session. A stop first asks with a frame and waits; after
 * the grace time it terminates the supervisor, clears the socket file and then sees to the child.
 * The receive timeout belongs to the socket and outlasts a call: query_session_info sets it back
 * to none, while wait_for_close leaves its last value in place. Processes are held before the stop
 * frame goes out, because their pids could be reused afterwards.
 */
#include "brume/ide/sessions/session_client.h"

#include <thread>

#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_server.h"
#include "brume/ide/sessions/session_client_platform.h"
#include "brume/session/session_id.h"

namespace brume::sessions {

using core::IoError;
using core::IoKind;
using json::Value;

namespace {

// 16 MiB, which bounds the buffer that a length field from the other end can make this process
// allocate.
constexpr uint32_t kPayloadLimit = 16777216;
constexpr uint8_t kInfoKind = 2;
// Indexed by the kind byte, whose known values are 1 to 9; slot 0 is a filler. A new kind needs a
// name here and a higher bound in read_first_info.
const char* const kKindNames[] = {"", "Hello", "Info", "Input", "Resize", "Output", "Exit", "Hook", "HookAnswer", "Stop"};

// The readers write through references into `info`, so it has to outlive the returned fields.
// Optional members accept null and then keep their default.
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
         // Throwing from the reader makes a malformed id fail the whole record, so a SessionInfo
         // that comes out of the parse has a well-formed one.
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
         // The parser may hold the number as signed or unsigned, and each form needs its own range
         // test. 2147483648 is one above INT32_MAX and is refused, so the cast below cannot change
         // the value.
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

// How a read ended. `got` tells how many bytes had arrived by then, and a failure text is set for
// Failed alone.
enum class ReadEnd { All, StreamEnded, TimedOut, Failed };

// Reads exactly n bytes, receives that were interrupted repeated.
ReadEnd read_exactly(SocketHandle socket, uint8_t* out, size_t n, size_t& got, std::string& failure) {
  got = 0;
  // With n = 0 no receive is made and the result is All, so a frame without payload does not wait
  // for further bytes.
  while (got < n) {
    auto received = platform::receive(socket, out + got, n - got);
    if (auto* e = std::get_if<IoError>(&received)) {
      if (e->kind == IoKind::Interrupted) continue;
      // An expired receive timeout is reported as one kind or the other, depending on the
      // platform.
      if (e->kind == IoKind::WouldBlock || e->kind == IoKind::TimedOut) return ReadEnd::TimedOut;
      failure = e->text;
      return ReadEnd::Failed;
    }
    const size_t count = std::get<size_t>(received);
    // A receive of 0 bytes means that the other end has closed its side.
    if (count == 0) return ReadEnd::StreamEnded;
    got += count;
  }
  return ReadEnd::All;
}

std::variant<SessionInfo, std::string> read_first_info(SocketHandle socket) {
  for (;;) {
    uint8_t header[5];
    size_t got = 0;
    std::string failure;
    ReadEnd end = read_exactly(socket, header, sizeof header, got, failure);
    if (end == ReadEnd::StreamEnded) {
      // `got` separates a close between frames from one in the middle of a header.
      return std::string(got == 0 ? "the supervisor closed the socket before Info" : "the stream ends inside a frame header");
    }
    if (end == ReadEnd::TimedOut) return std::string("no Info within 1000 ms");
    if (end == ReadEnd::Failed) return failure;
    // A header is the kind byte and a big-endian length: the bytes 02 00 00 01 00 announce an Info
    // of 256 bytes.
    const uint32_t length = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
    // Has to precede the allocation below, since the length comes straight from the other end.
    if (length > kPayloadLimit) {
      return "a frame payload of " + std::to_string(length) + " bytes, over the limit of " + std::to_string(kPayloadLimit);
    }
    std::string payload(length, '\0');
    end = read_exactly(socket, reinterpret_cast<uint8_t*>(payload.data()), length, got, failure);
    if (end == ReadEnd::StreamEnded) return std::string("the stream ends inside a frame payload");
    if (end == ReadEnd::TimedOut) return std::string("no Info within 1000 ms");
    if (end == ReadEnd::Failed) return failure;
    const uint8_t kind = header[0];
    // Unknown kinds are skipped, not refused. Their payload has been read by now, so the next
    // round starts at a frame boundary; skipping before that read would take payload bytes for a
    // header.
    if (kind == 0 || kind > 9) continue;
    if (kind != kInfoKind) return std::string("the first frame is ") + kKindNames[kind] + ", not Info";
    platform::set_receive_timeout(socket, std::chrono::milliseconds(0));
    auto info = session_info_from_payload(payload);
    if (auto* e = std::get_if<std::string>(&info)) return "an Info that is not readable: " + *e;
    return info;
  }
}

}  // namespace

// Returns the error text, so an empty result means that the id is valid.
std::optional<std::string> session_id_error(const std::string& text) {
  if (brume::session::parse_session_id(text)) return std::nullopt;
  return "`" + text + "` is not a session id: 12 characters of a-z and 2-7";
}

std::variant<SessionInfo, std::string> session_info_from_payload(std::string_view payload) {
  SessionInfo info;
  try {
    // The parsed value is kept in `info.json`. It also decides how the members are read: an array
    // goes through read_record, and an object is read from the text a second time by a Reader.
    info.json = json::parse(payload, json::kDefaultDepthLimit);
    auto fields = info_fields(info);
    if (info.json.is_array()) {
      json::read_record(info.json, "struct Info", fields);
      return info;
    }
    if (!info.json.is_object()) json::fail_invalid_type(info.json, "struct Info");
    std::vector<json::TextField> text_fields;
    for (auto& f : fields) {
      // Wraps the same field readers for the text route. `read` is copied into the lambda, but it
      // still points into `info`, which lives until the function returns.
      text_fields.push_back({f.name, f.required, [read = f.read](json::Reader& r) { read(r.parse_value(json::kDefaultDepthLimit)); }});
    }
    json::Reader reader(payload);
    json::read_record_text(reader, "struct Info", text_fields);
  } catch (const json::Fault& fault) {
    return fault.text();
  }
  return info;
}

SessionDirError cannot_use_error(const std::string& path, const IoError& error, const std::string& code) {
  return {"cannot use " + path + ": " + error.text, code, {}, 0, false};
}

// Three results: a connected socket, monostate when nobody serves the id, or an error. Nobody
// serves it when the socket file is missing, or when it exists but refuses connections, as one
// left by a dead supervisor does.
std::variant<std::shared_ptr<Socket>, std::monostate, SessionDirError> connect_session_socket(const std::string& dir,
                                                                                              const std::string& id) {
  const std::string path = socket_path_in_dir(dir, id);
  auto connected = platform::connect(path, Clock::now() + std::chrono::seconds(1));
  if (auto* e = std::get_if<IoError>(&connected)) {
    if (e->kind == IoKind::NotFound || e->kind == IoKind::ConnectionRefused) return std::monostate{};
    return cannot_use_error(path, *e, "socket");
  }
  return std::get<std::shared_ptr<Socket>>(std::move(connected));
}

std::variant<SessionInfo, std::string> query_session_info(SocketHandle socket) {
  if (auto e = platform::set_receive_timeout(socket, std::chrono::milliseconds(1000))) return e->text;
  auto result = read_first_info(socket);
  // read_first_info clears the timeout just after an Info frame has arrived. This line covers its
  // error returns, so later receives on the socket wait without limit again.
  platform::set_receive_timeout(socket, std::chrono::milliseconds(0));
  return result;
}

// Returns true once the other end has closed and false when the deadline passes first. Data that
// still arrives is read and thrown away, since the end of the stream cannot be seen before it has
// been drained.
bool wait_for_close(SocketHandle socket, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so a remainder below one millisecond becomes 0 and ends the wait.
    // Passing 0 on would switch the timeout off and block without limit.
    if (left.count() <= 0) return false;
    if (platform::set_receive_timeout(socket, left)) return false;
    auto received = platform::receive(socket, buffer, sizeof buffer);
    if (auto* e = std::get_if<IoError>(&received)) {
      // Errors other than a timeout or an interruption, such as a reset, mean that the connection
      // is gone and count as closed.
      if (e->kind != IoKind::WouldBlock && e->kind != IoKind::TimedOut && e->kind != IoKind::Interrupted) return true;
    } else if (std::get<size_t>(received) == 0) {
      return true;
    }
  }
}

// For callers to whom an unknown pid is no error: the reason for the failure is dropped.
std::optional<int32_t> socket_peer_pid(SocketHandle socket) {
  auto pid = platform::peer_pid(socket);
  if (auto* found = std::get_if<int32_t>(&pid)) return *found;
  return std::nullopt;
}

const char* stop_outcome_word(StopOutcome outcome) {
  switch (outcome) {
    case StopOutcome::Stopped: return "stopped";
    case StopOutcome::Absent: return "absent";
    case StopOutcome::ChildSurvived: return "child_survived";
  }
  // Reached just for a value outside the enumeration, since the switch returns for the named ones.
  return "stopped";
}

// A missing session directory or a socket that nobody serves yields a default StopResult, not an
// error. `grace` bounds the polite part alone; what follows has time limits of its own.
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
  auto peer = platform::peer_pid(socket->fd());
  if (auto* e = std::get_if<IoError>(&peer)) return cannot_use_error(socket_path, *e, "socket");
  // Optional so that it can be compared with what socket_peer_pid returns for a later connection.
  const std::optional<int32_t> supervisor_pid = std::get<int32_t>(peer);
  // Both processes are held from here on, so a reused pid is never signalled.
  auto supervisor = HeldProcess::hold(*supervisor_pid);
  std::optional<HeldProcess> child;
  // A failed query does not end the stop. The supervisor is still asked to stop; there is just no
  // child to look after.
  auto info = query_session_info(socket->fd());
  if (auto* record = std::get_if<SessionInfo>(&info); record && record->child_pid) {
    child = HeldProcess::hold(*record->child_pid);
    auto started = child ? process_start_unix_ms(child->pid()) : std::nullopt;
    // A child that started later than the session's creation time is another process under a
    // reused pid. With created_at_ms 5000, a start at 4990 is kept and one at 5001 is dropped. A
    // start that cannot be read drops it too.
    if (child && (!started || *started > static_cast<int64_t>(record->created_at_ms))) child.reset();
  }
  // The result is not looked at: whether the request worked shows in the connection closing within
  // the grace time.
  platform::send_stop_frame(socket->fd());
  if (wait_for_close(socket->fd(), Clock::now() + grace)) {
    // The supervisor went by itself, so a child that is still running is reported with its pid and
    // not terminated.
    if (child && child->alive()) return StopResult{StopOutcome::ChildSurvived, child->pid()};
    return StopResult{StopOutcome::Stopped, std::nullopt};
  }
  if (supervisor) {
    if (auto e = supervisor->terminate()) {
      return SessionDirError{"cannot signal the supervisor " + std::to_string(*supervisor_pid) + ": " + e->text, "process", {}, 0, false};
    }
  }
  // One deadline for three steps: waiting for the close, clearing the socket file, and the child's
  // first chance to exit. Time spent on one is missing from the next.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  wait_for_close(socket->fd(), deadline);
  for (;;) {
    // The socket file is removed in the callback of the lock attempt. False means that the lock
    // was not obtained, and the lines below find out whether a new supervisor is the reason.
    auto lock = try_session_lock(dir, id, [&]() -> std::optional<SessionDirError> {
      if (auto e = platform::remove_file(socket_path)) return cannot_use_error(socket_path, *e, "socket");
      return std::nullopt;
    });
    if (auto* e = std::get_if<SessionDirError>(&lock)) return *e;
    if (std::get<bool>(lock)) break;
    auto again = connect_session_socket(dir, id);
    if (auto* e = std::get_if<SessionDirError>(&again)) return *e;
    if (auto* s = std::get_if<std::shared_ptr<Socket>>(&again)) {
      auto pid = socket_peer_pid((*s)->fd());
      // A different pid behind the socket means that the id is in use again. The loop ends without
      // removing the file, which now belongs to that supervisor.
      if (pid && pid != supervisor_pid) break;  // a new supervisor serves the id
    }
    // Tested at the end of a round, so the lock is tried at least once even if waiting for the
    // close used up the two seconds. Running out of time is no error here.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!child) return StopResult{StopOutcome::Stopped, std::nullopt};
  // The child may end by itself once its supervisor is gone. It is terminated only if it outlives
  // the shared deadline, and then gets two more seconds to disappear.
  child->wait_exit(deadline);
  if (child->alive()) {
    child->terminate();
    child->wait_exit(Clock::now() + std::chrono::seconds(2));
  }
  // Asked once more after the termination: a child that still lives is reported with its pid
  // instead of a plain success.
  if (child->alive()) return StopResult{StopOutcome::ChildSurvived, child->pid()};
  return StopResult{StopOutcome::Stopped, std::nullopt};
}

}  // namespace brume::sessions
