/*
 * Runs a local socket server that admits a peer process, takes one request from it and queues that
 * request for another part of the program to answer. open_peer_socket prepares the path and starts
 * accept_loop, which gives each connection a thread; there a Conversation checks the peer's
 * credentials, performs the opener, greeting and envelope exchange, and puts a PendingPeerRequest
 * in the queue. The consumer then uses read_peer_identity_once, peer_connection_alive and
 * peer_write_line on that request. The server's mutex guards the connection table, the queue and
 * the count of served connections, and closing sets `closed` under it so that nothing is added
 * afterwards. A PeerConnectionHandle stands for one connection, and destroying it ends the
 * connection, so it must not be destroyed while that mutex is held.
 */
#include "brume/ide/peers/peer_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "brume/ide/core/private_files.h"
#include "brume/ide/host/execution.h"
#include "brume/ide/host/utf8.h"
#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_io.h"
#include "brume/ide/peers/unix_socket.h"
#ifdef _WIN32
#include "brume/ide/core/platform/private_files_windows.h"
#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_text.h"
#endif

namespace brume::peers {

using core::IoError;
using core::IoKind;
using json::Value;

namespace {

// The number of members that read_socket_options names; a longer array is refused there.
constexpr size_t kSpecMembers = 10;

// The system's calls of the server: accepting, closing and shutting sockets, the socket file and
// its directory, the nonce's random bytes and this process's id.
struct AcceptStep {
  NativeSocket socket = kNoSocket;
  bool retry = false;    // aborted, would block or interrupted: accept again at once
  bool lasting = false;  // the listener itself failed
  std::optional<IoError> failure;
};

#ifdef _WIN32
using core::windows_backend::widen;

IoError last_socket_error() { return core::windows_backend::io_error_from_system(DWORD(WSAGetLastError())); }

AcceptStep accept_one(NativeSocket listener) {
  AcceptStep step;
  const SOCKET accepted = ::accept(SOCKET(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    if (code == WSAECONNABORTED || code == WSAEWOULDBLOCK || code == WSAEINTR) {
      step.retry = true;
      return step;
    }
    // These codes speak of the listening socket itself, so trying again cannot help. Other codes
    // may pass, and accept_loop goes on after a pause.
    step.lasting = code == WSAEBADF || code == WSAEINVAL || code == WSAENOTSOCK || code == WSAEOPNOTSUPP;
    step.failure = core::windows_backend::io_error_from_system(DWORD(code));
    return step;
  }
  u_long on = 1;
  if (ioctlsocket(accepted, FIONBIO, &on) != 0) {
    // Taken before closesocket, which may replace the thread's last error.
    const IoError e = last_socket_error();
    step.failure = core::io_error_from_string(e.kind, "cannot set up an accepted connection: " + e.text);
    closesocket(accepted);
    return step;
  }
  step.socket = NativeSocket(accepted);
  return step;
}

void close_native(NativeSocket socket) { closesocket(SOCKET(socket)); }
// Ends both directions but keeps the handle open, so another thread still using the socket does
// not meet a reused handle; ~Socket closes it.
void shutdown_native(NativeSocket socket) { ::shutdown(SOCKET(socket), SD_BOTH); }

// A missing file is fine.
std::optional<IoError> delete_file(const std::string& path) {
  if (DeleteFileW(widen(path).c_str())) return std::nullopt;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
  return core::windows_backend::io_error_from_system(error);
}

void remove_directory(const std::string& path) { RemoveDirectoryW(widen(path).c_str()); }
int64_t own_pid() { return static_cast<int64_t>(GetCurrentProcessId()); }
std::optional<IoError> restrict_socket_file(const std::string& path) { return core::restrict_file_to_owner(path); }
bool fill_random(unsigned char* out, size_t size) { return !core::windows_backend::random_bytes(out, size); }

// Whether a one-byte receive saw the connection end; a byte that came is dropped.
bool receive_shows_end(NativeSocket socket) {
  char byte;
  // Returns at once because accept_one made the socket non-blocking; there is no flag for it in
  // this call.
  const int n = ::recv(SOCKET(socket), &byte, 1, 0);
  if (n > 0) return false;
  if (n == 0) return true;
  const int code = WSAGetLastError();
  // Would-block means the connection is open with nothing to read; an error other than these two
  // counts as the end.
  return code != WSAEWOULDBLOCK && code != WSAEINTR;
}
#else
AcceptStep accept_one(NativeSocket listener) {
  AcceptStep step;
  // Both flags are set in the accept itself, so a process started by another thread at that moment
  // cannot inherit the descriptor.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      step.retry = true;
      return step;
    }
    // Kept in a variable so that later calls cannot change the code before it is reported.
    const int code = errno;
    step.lasting = code == EBADF || code == EINVAL || code == ENOTSOCK || code == EOPNOTSUPP;
    step.failure = core::io_error_from_errno(code);
    return step;
  }
  // Makes the kernel attach the sender's credentials to received data. The writer pids that
  // check_same_peer_process compares come from them, so this has to be on before the first read.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    step.failure = core::io_error_from_string(core::io_error_from_errno(errno).kind,
                                              "cannot set up an accepted connection: " + core::io_error_from_errno(errno).text);
    ::close(fd);
    return step;
  }
  step.socket = fd;
  return step;
}

void close_native(NativeSocket socket) { ::close(socket); }
// Wakes threads that wait on the socket and shows the peer the end, while the descriptor number
// stays taken until ~Socket.
void shutdown_native(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

std::optional<IoError> delete_file(const std::string& path) {
  // A file that is already absent counts as deleted, so opening on a fresh path and cleaning up
  // twice both work.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::io_error_from_errno(errno);
  return std::nullopt;
}

// rmdir removes just an empty directory; one that still holds other files stays, and the failure
// is ignored.
void remove_directory(const std::string& path) { ::rmdir(path.c_str()); }
int64_t own_pid() { return static_cast<int64_t>(::getpid()); }

std::optional<IoError> restrict_socket_file(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return core::io_error_from_errno(errno);
  return std::nullopt;
}

bool fill_random(unsigned char* out, size_t size) {
  // A short result counts as failure, so a nonce is not built from a partly filled buffer.
  return ::getrandom(out, size, 0) == static_cast<ssize_t>(size);
}

bool receive_shows_end(NativeSocket socket) {
  char byte;
  // Zero bytes is an orderly end. An empty but open connection gives EAGAIN and an interrupted
  // call EINTR, and neither counts as an end.
  const ssize_t n = ::recv(socket, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}
#endif

std::string base64url(const unsigned char* bytes, size_t n) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // For 16 bytes that is 25; 24 are written, and dropping the two '=' leaves 22.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The result holds letters, digits, '-' and '_', so handshake can put it into JSON text without
  // quoting.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// message and hint are quoted here, but code and details go in as they are: details must already
// be valid JSON, and code must need no escaping.
std::string error_line(std::string_view code, std::string_view message, std::string_view hint, const std::string& details) {
  return R"({"proto":"local-peer","v":2,"error":")" + std::string(code) + R"(","message":)" + json::quoted(message) +
         R"(,"hint":)" + json::quoted(hint) + R"(,"details":)" + details + "}";
}

// At most one of the two pid members is filled, depending on which check failed; peer_changed_line
// reports the one that is there.
struct Mismatch {
  std::string reason;
  std::vector<uint64_t> writer_pids;
  std::optional<uint32_t> peer_pid;
};

// None means both checks passed: each writer of the line has the connected pid, and the peer named
// now is the same process as at the connect.
std::optional<Mismatch> check_same_peer_process(const std::vector<uint64_t>& writers,
                                                const std::optional<PeerCredentials>& now,
                                                const ProcessRecord& connected) {
  // One foreign writer is enough: with 100 connected and writers 100 and 107, the line is refused.
  // An empty list passes on to the second check.
  for (uint64_t w : writers) {
    if (w != connected.pid) {
      std::string list;
      for (uint64_t p : writers) list += (list.empty() ? "" : ", ") + std::to_string(p);
      return Mismatch{"the writer pids [" + list + "] of the line are not the pid " + std::to_string(connected.pid) +
                          " that connected",
                      writers, std::nullopt};
    }
  }
  // The records compare pid and start ticks, so a later process that took over the pid fails as
  // well. Missing credentials or a process that can no longer be read fail too.
  if (now && now->process && *now->process == connected) return std::nullopt;
  Mismatch m{"the peer pid " + (now ? std::to_string(now->peer_pid) : std::string("null")) +
                 " is not the process that connected",
             {}, std::nullopt};
  if (now) m.peer_pid = now->peer_pid;
  return m;
}

std::string peer_changed_line(std::string_view step, const Mismatch& m, uint32_t connected_pid) {
  std::string details = R"({"step":")" + std::string(step) + R"(","reason":)" + json::quoted(m.reason) +
                        R"(,"connectedPid":)" + std::to_string(connected_pid);
  if (!m.writer_pids.empty()) {
    // Sorts a copy for the details; the reason text keeps the order in which the pids were given.
    auto sorted = m.writer_pids;
    std::sort(sorted.begin(), sorted.end());
    details += R"(,"writerPids":[)";
    for (size_t i = 0; i < sorted.size(); ++i) details += (i ? "," : "") + std::to_string(sorted[i]);
    details += "]";
  } else if (m.peer_pid) {
    details += R"(,"peerPid":)" + std::to_string(*m.peer_pid);
  }
  details += "}";
  return error_line("PEER_CHANGED",
                    "another process wrote the opener or the envelope, or the client ran another program after the connect",
                    "Write the opener and the envelope from the process that connected. Do not run exec, and do not let a "
                    "child process write to the socket.",
                    details);
}

struct Envelope {
  bool is_object = false;
  std::optional<std::string> nonce;
  std::optional<std::string> request;  // raw JSON text
};

// Walks the object by hand to keep the raw text of each value, so the request is passed on as the
// peer wrote it instead of being written anew. When a key occurs twice, the last value counts.
Envelope parse_envelope(const std::string& line) {
  Envelope out;
  try {
    json::Reader r(line);
    r.skip_whitespace();
    if (r.at_end() || r.peek() != '{') return out;
    r.advance();
    std::map<std::string, std::string> members;
    r.skip_whitespace();
    if (!r.at_end() && r.peek() == '}') {
      r.advance();
    } else {
      for (;;) {
        r.skip_whitespace();
        // Also refuses a trailing comma: after ',' the next thing must be a key, so {"nonce":"x",}
        // is not accepted.
        if (r.at_end() || r.peek() != '"') return out;
        std::string key = r.parse_string();
        r.expect_colon();
        members[key] = std::string(json::raw_value(r));
        r.skip_whitespace();
        if (r.at_end()) return out;
        const char c = r.peek();
        r.advance();
        if (c == '}') break;
        if (c != ',') return out;
      }
    }
    r.skip_whitespace();
    // Text after the closing brace makes the whole line no envelope, even if the object before it
    // was well formed.
    if (!r.at_end()) return out;
    out.is_object = true;
    // A nonce that is not a string, such as 5, stays none and is reported as missing. Parsing the
    // raw text resolves its escapes before the comparison.
    if (auto it = members.find("nonce"); it != members.end() && !it->second.empty() && it->second[0] == '"') {
      out.nonce = json::parse(it->second).as_string();
    }
    if (auto it = members.find("request"); it != members.end()) out.request = it->second;
  } catch (const json::Fault&) {
    // A new value, because is_object may already be true when the nonce fails to parse.
    return Envelope{};
  }
  return out;
}

// Goes through the whole text without stopping at the first difference, so the time taken does not
// tell how many leading bytes were right. A different length is answered at once.
bool same_bytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// None covers both broken JSON and an object of another kind; run then treats the line as one
// without a handshake. The version is left to handshake, which can name the one it got.
std::optional<Value> parse_opener(const std::string& line) {
  try {
    Value v = json::parse(line);
    if (!v.is_object()) return std::nullopt;
    const Value* proto = v.find("proto");
    if (!proto || !proto->is_string() || proto->as_string() != "local-peer") return std::nullopt;
    return v;
  } catch (const json::Fault&) {
    return std::nullopt;
  }
}

// A parsed number may be held as signed or unsigned, so both are tried. A missing member and the
// string "2" are refused.
bool is_version_two(const Value* v) {
  return v && ((v->is_unsigned() && v->as_unsigned() == 2) || (v->is_signed() && v->as_signed() == 2));
}

// The connection protocol of one accepted socket; returns when the connection ends or is queued.
class Conversation {
 public:
  Conversation(const std::shared_ptr<PeerSocketServer>& server, std::shared_ptr<Socket> socket)
      : server_(server), socket_(std::move(socket)), options_(server->options()) {}

  void run(uint64_t number) {
    // Made before the first check, so that each return below shuts the connection down and takes
    // it out of the table through the handle's destructor.
    handle_ = std::make_unique<PeerConnectionHandle>(server_, socket_, number);
    auto first_credentials = admit();
    if (!first_credentials) return;
    if (!first_credentials->process) {
      log(2, "Closed a connection to " + path() + ": the OS does not name the process of the peer pid " +
                 std::to_string(first_credentials->peer_pid));
      return;
    }
    connected_ = *first_credentials->process;
    {
      // Test and increment share one lock; otherwise two threads could both take the last place.
      // With max_handlers 2 and served 2, the next connection is busy and stays uncounted, so its
      // handle gives no place back.
      std::lock_guard lock(server_->mutex);
      if (server_->served >= options_.max_handlers) {
        busy_ = true;
      } else {
        ++server_->served;
        handle_->set_counted();
      }
    }
    // Sent after the lock is released, since a slow peer can make the write wait.
    if (busy_) return write_peer_line(*server_, fd(), options_.busy_reply);
    reader_.emplace(*server_, fd());
    auto first = read_line(options_.max_request_bytes);
    if (!first) return;
    // read_line returns a value just when the text is there, so the inner optional can be read
    // without a test.
    auto opener = parse_opener(*first->line);
    if (!opener) return without_handshake(*first);
    handshake(*opener, *first);
  }

 private:
  NativeSocket fd() const { return socket_->fd(); }
  const std::string& path() const { return server_->path(); }
  void log(int level, std::string text) { post_peer_log(*server_, level, std::move(text)); }

  // Reads the credentials and checks that the peer is named and runs as this user.
  std::optional<PeerCredentials> admit() {
    // On none the cause is already logged and the caller simply returns: the peer is cut off
    // without a reply.
    PeerCredentials c = read_peer_credentials(fd());
    if (c.outcome == PeerCredentials::Outcome::Error) {
      log(0, "Could not read the peer credentials on " + path() + ": " + c.error.text);
      return std::nullopt;
    }
    if (c.outcome == PeerCredentials::Outcome::NoPeer) {
      log(2, "Closed a connection to " + path() + ": the OS does not name the peer");
      return std::nullopt;
    }
    if (!c.same_user) {
      log(2, "Closed a connection to " + path() + ": the peer pid " + std::to_string(c.peer_pid) + " runs as another OS user");
      return std::nullopt;
    }
    return c;
  }

  // A line, or none after the connection was answered (or ended) for a missing one.
  std::optional<PeerLine> read_line(uint64_t limit) {
    auto result = reader_->read(limit);
    if (auto* error = std::get_if<IoError>(&result)) {
      log(0, "Local peer closed the connection to " + path() + ": " + error->text);
      return std::nullopt;
    }
    auto& line = std::get<PeerLine>(result);
    if (!line.line) {
      write_peer_line(*server_, fd(), options_.no_request_reply);
      return std::nullopt;
    }
    return std::move(line);
  }

  void without_handshake(const PeerLine& first) {
    if (!options_.legacy) return write_peer_line(*server_, fd(), options_.no_handshake_reply);
    auto again = admit();
    if (!again) return;
    // Same check as in the handshake, but a mismatch ends the connection without an answer, as
    // this peer did not ask for the protocol.
    if (auto m = check_same_peer_process(first.writer_pids, again, connected_)) {
      log(2, "Closed a connection to " + path() + ": " + m->reason);
      return;
    }
    // Here the whole first line is the request; there is no envelope to unpack.
    hand_off(std::move(*again), *first.line, true);
  }

  void handshake(const Value& opener, const PeerLine& first) {
    const Value* v = opener.find("v");
    if (!is_version_two(v)) {
      // Echoes the version as the peer gave it: "v":1 gives "requestVersion":1, and a missing
      // member gives null.
      const std::string details = R"({"requestVersion":)" + (v ? json::write(*v) : std::string("null")) +
                                  R"(,"supportedVersion":2})";
      return write_peer_line(*server_, fd(),
                             error_line("BAD_OPENER", "the opener names the handshake, but not version 2",
                                        "Write {\"proto\":\"local-peer\",\"v\":2} as the first line.", details));
    }
    // Read again, since the connected process may have ended between the connect and the opener.
    // These are the credentials that go on with the request.
    auto at_opener = admit();
    if (!at_opener) return;
    if (auto m = check_same_peer_process(first.writer_pids, at_opener, connected_)) {
      log(2, "Refused a connection to " + path() + " at the opener: " + m->reason);
      return write_peer_line(*server_, fd(), peer_changed_line("opener", *m, connected_.pid));
    }
    unsigned char random[16];
    // Without random bytes the connection ends; a fixed or partly filled nonce would not show that
    // the peer read this greeting.
    if (!fill_random(random, sizeof random)) {
      log(0, "Local peer closed the connection to " + path() + ": no random bytes for a nonce: unexpected situation");
      return;
    }
    const std::string nonce = base64url(random, sizeof random);
    // Written directly instead of through write_peer_line, because the outcome decides whether
    // waiting for an envelope makes sense.
    auto greeting = write_all_by_deadline(fd(), R"({"proto":"local-peer","v":2,"nonce":")" + nonce + "\"}\n",
                                          options_.write_timeout_ms, server_->stop);
    if (greeting.outcome != WriteOutcome::Written) {
      const std::string why = greeting.outcome == WriteOutcome::NotInTime ? "the peer read no greeting" : greeting.error.text;
      log(0, "Local peer closed the connection to " + path() + ": " + why);
      return;
    }
    // The 256 extra bytes make room for what surrounds the request: {"nonce":"...","request":}
    // takes 45 characters with a nonce of 22.
    auto envelope_line = read_line(options_.max_request_bytes + 256);
    if (!envelope_line) return;
    Envelope envelope = parse_envelope(*envelope_line->line);
    // A matching nonce shows that the envelope was written after the greeting was read, not sent
    // blindly ahead. The reply tells which part was wrong, but not the expected value.
    if (!envelope.is_object || !envelope.nonce || !same_bytes(*envelope.nonce, nonce)) {
      log(1, "Refused a connection to " + path() + ": the envelope does not carry the nonce of the greeting");
      const std::string details = std::string(R"({"envelopeIsJsonObject":)") + (envelope.is_object ? "true" : "false") +
                                  R"(,"hasNonce":)" + (envelope.nonce ? "true" : "false") + "}";
      return write_peer_line(
          *server_, fd(),
          error_line("BAD_NONCE", "the envelope does not carry the nonce of the greeting",
                     "Read the greeting first, and write its nonce in the envelope: {\"nonce\":\"<nonce>\",\"request\":{...}}.",
                     details));
    }
    if (!envelope.request) return write_peer_line(*server_, fd(), options_.no_request_reply);
    std::optional<PeerCredentials> now;
    // Does not use admit, which would end the connection silently. Here an unreadable or unnamed
    // peer leaves `now` empty, the check below fails, and the peer is told PEER_CHANGED.
    PeerCredentials c = read_peer_credentials(fd());
    if (c.outcome == PeerCredentials::Outcome::Error) {
      log(0, "Could not read the peer credentials on " + path() + ": " + c.error.text);
    } else if (c.outcome == PeerCredentials::Outcome::Ok) {
      now = c;
    }
    if (auto m = check_same_peer_process(envelope_line->writer_pids, now, connected_)) {
      log(2, "Refused a connection to " + path() + " at the envelope: " + m->reason);
      return write_peer_line(*server_, fd(), peer_changed_line("envelope", *m, connected_.pid));
    }
    hand_off(std::move(*at_opener), *envelope.request, false);
  }

  void hand_off(PeerCredentials credentials, std::string request, bool legacy) {
    // Declared outside the locked block on purpose: if the server is closed, the request and its
    // handle are destroyed after the lock is released, and the handle's destructor takes the same
    // mutex.
    auto pending = std::make_shared<PendingPeerRequest>();
    pending->credentials = std::move(credentials);
    pending->request = std::move(request);
    pending->server = server_;
    pending->legacy = legacy;
    // From here the request owns the connection and its served place. This thread ends, but the
    // socket stays open until the handle is dropped.
    pending->handle = std::move(handle_);
    {
      // Closing sets `closed` and empties the queue under this mutex, so a request is either taken
      // along by the close or refused here.
      std::lock_guard lock(server_->mutex);
      if (server_->closed.load()) return;  // dropped: the handle shuts the connection down
      server_->pending.push_back(pending);
    }
    server_->event_signal.notify_all();
  }

  std::shared_ptr<PeerSocketServer> server_;
  std::shared_ptr<Socket> socket_;
  // Refers into the server, which server_ keeps alive for as long as this object lives.
  const SocketOptions& options_;
  std::unique_ptr<PeerConnectionHandle> handle_;
  std::optional<LineReader> reader_;
  // The process as it was at the connect; later credentials and writer pids are measured against
  // it.
  ProcessRecord connected_;
  bool busy_ = false;
};

void accept_loop(const std::shared_ptr<PeerSocketServer>& server, const std::shared_ptr<Socket>& listener) {
  std::string reason;
  try {
    for (;;) {
      // No deadline: the wait ends when a connection comes, the wait fails or the stop flag is
      // set.
      auto waited = wait_socket_ready(listener->fd(), false, std::nullopt, server->stop);
      if (waited.readiness == Readiness::Stopped) return;
      std::optional<IoError> failure;
      bool lasting = false;
      if (waited.readiness == Readiness::Failed) failure = waited.error;
      NativeSocket fd = kNoSocket;
      if (!failure) {
        AcceptStep step = accept_one(listener->fd());
        if (step.retry) continue;
        fd = step.socket;
        failure = std::move(step.failure);
        lasting = step.lasting;
      }
      if (!failure) {
        // The descriptor has no Socket owner yet, so it must be closed by hand here.
        if (server->closed.load()) {
          close_native(fd);
          return;
        }
        // From here the last reference closes the descriptor, so a thread that could not be
        // started leaves nothing open.
        auto socket = std::make_shared<Socket>(fd);
        if (auto error = host::start_thread("brume-peer-connection",
                                            [server, socket] { serve_peer_connection(server, socket); })) {
          post_peer_log(*server, 2, "Could not start the thread of a connection to " + server->path() + ": " + *error);
        }
        continue;
      }
      // Once the server is closing, a failure of the listener is expected and is not logged.
      if (server->closed.load()) return;
      if (lasting) {
        reason = "the listener failed with a lasting error: " + failure->text;
        break;
      }
      post_peer_log(*server, 2, "Accept failed on " + server->path() + ": " + failure->text);
      // Keeps a failure that persists for a while, such as running out of descriptors, from
      // turning the loop into a busy one that floods the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
    reason = "the accept thread panicked: " + host::panic_text(std::current_exception());
  }
  post_peer_log(*server, 2, "The local peer socket " + server->path() + " closes, because " + reason);
  // Can be called from the accept thread itself, because closing does not wait for that thread to
  // end.
  close_peer_socket(server);
}

}  // namespace

Socket::~Socket() {
  // Runs when the last shared owner lets go, so a write or a check in another thread keeps its
  // descriptor valid until it is done.
  if (fd_ != kNoSocket) close_native(fd_);
}

PeerConnectionHandle::~PeerConnectionHandle() {
  // The peer sees the end now, even if another thread still holds the Socket and delays the close.
  shutdown_native(socket_->fd());
  {
    // Takes the server's mutex, which is why hand_off and close_peer_socket drop their handles
    // outside it.
    std::lock_guard lock(server_->mutex);
    server_->connections.erase(number_);
    // A busy or refused connection took no place and must not give one back.
    if (counted_ && server_->served > 0) --server_->served;
  }
}

SocketOptions read_socket_options(const Value& value) {
  if (value.is_array() && value.as_array().size() > kSpecMembers) {
    throw json::Fault("invalid length " + std::to_string(value.as_array().size()) + ", expected fewer elements in array");
  }
  SocketOptions s;
  // The three helpers make setters that hold references to members of `s`, so they may run just
  // while `s` exists.
  auto text = [](std::string& out) { return [&out](const Value& v) { out = std::string(json::read_string_member(v)); }; };
  auto flag = [](bool& out) {
    return [&out](const Value& v) {
      // Strictly boolean: 1 or "true" is a type fault, not a yes.
      if (!v.is_bool()) json::fail_invalid_type(v, "a boolean");
      out = v.as_bool();
    };
  };
  auto number = [](uint64_t& out) { return [&out](const Value& v) { out = json::read_u64_member(v); }; };
  json::read_record(value, "struct SocketSpec",
                    {{"directoryPrefix", true, text(s.directory_prefix)},
                     {"busyReply", true, text(s.busy_reply)},
                     {"noRequestReply", true,
                      [&](const Value& v) {
                        // An explicit null clears the reply, so "send nothing configured" can be
                        // told from an empty string.
                        if (v.is_null()) {
                          s.no_request_reply.reset();
                        } else {
                          s.no_request_reply = std::string(json::read_string_member(v));
                        }
                      }},
                     {"noHandshakeReply", true, text(s.no_handshake_reply)},
                     {"legacy", true, flag(s.legacy)},
                     {"checkAncestry", true, flag(s.check_ancestry)},
                     {"maxHandlers", false, number(s.max_handlers)},
                     {"readTimeoutMs", false, number(s.read_timeout_ms)},
                     {"writeTimeoutMs", false, number(s.write_timeout_ms)},
                     {"maxRequestBytes", false, number(s.max_request_bytes)}});
  return s;
}

void remove_socket_files(const std::string& path, const std::string& prefix) {
  delete_file(path);
  auto parts = core::split_parent(path);
  if (!parts || parts->first.empty()) return;
  auto parent = core::split_parent(parts->first);
  const std::string name = parent ? parent->second : parts->first;
  // The directory goes just when its own name begins with the prefix: with prefix "peer-",
  // "/run/peer-7/s" loses "peer-7", while "/run/app/s" keeps "app".
  if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) remove_directory(parts->first);
}

std::variant<std::shared_ptr<PeerSocketServer>, IoError> open_peer_socket(const std::string& path, const SocketOptions& options) {
  IdentityReader identity{own_pid(), options.check_ancestry};
  // Undoes what earlier steps may have left on disk, so a failed opening leaves no socket file
  // behind.
  auto fail = [&](IoError e) -> std::variant<std::shared_ptr<PeerSocketServer>, IoError> {
    remove_socket_files(path, options.directory_prefix);
    return e;
  };
  auto parts = core::split_parent(path);
  if (!parts || parts->first.empty()) {
    return fail(core::io_error_from_string(IoKind::InvalidInput, "the socket path " + path + " has no directory"));
  }
  // Done before the socket exists, so that it is created inside a directory already restricted to
  // its owner.
  if (auto e = core::secure_existing_directory(parts->first)) return fail(*e);
  // A socket file left by an earlier run would make the bind fail.
  if (auto e = delete_file(path)) return fail(core::io_error_context(*e, "cannot delete", path));
  auto listener = listen_unix_socket(path);
  if (auto* e = std::get_if<IoError>(&listener)) return fail(core::io_error_context(*e, "cannot bind", path));
  auto socket = std::get<std::shared_ptr<Socket>>(std::move(listener));
  auto server = std::make_shared<PeerSocketServer>(path, options, identity);
  // The directory is the owner's alone already; the file itself gets owner-only too.
  if (auto e = restrict_socket_file(path)) {
    post_peer_log(*server, 2, "Could not restrict the permissions of " + path + ": cannot restrict " + path + ": " + e->text);
  }
  // The thread holds its own references to the server and the listener, so both live until
  // accept_loop returns, even if the caller drops the server.
  if (auto error = host::start_thread("brume-peer-accept", [server, socket] { accept_loop(server, socket); })) {
    return fail(core::io_error_from_string(IoKind::Other, "cannot start the accept thread of " + path + ": " + *error));
  }
  post_peer_log(*server, 1, "Local peer socket listening at " + path);
  return server;
}

void close_peer_socket(const std::shared_ptr<PeerSocketServer>& server) {
  std::map<uint64_t, std::shared_ptr<Socket>> connections;
  std::deque<std::shared_ptr<PendingPeerRequest>> pending;
  {
    std::unique_lock lock(server->mutex);
    // The first caller does the work; a later one waits until it is finished, so both return with
    // the files already removed. The mutex is released before that wait, because the first
    // caller's handles need it to be destroyed.
    if (server->closed.exchange(true)) {
      lock.unlock();
      std::unique_lock done(server->close_mutex);
      server->close_signal.wait(done, [&] { return server->close_done; });
      return;
    }
    // Swapped out under the lock and handled after it: dropping a pending request runs the
    // handle's destructor, which locks the same mutex.
    connections.swap(server->connections);
    pending.swap(server->pending);
  }
  server->event_signal.notify_all();
  server->stop.store(true);
  // Only shuts the sockets down. The connection threads still hold them, wake up with an end or an
  // error, and release them on their own.
  for (auto& [number, socket] : connections) shutdown_native(socket->fd());
  pending.clear();
  connections.clear();
  remove_socket_files(server->path(), server->options().directory_prefix);
  {
    // Set under close_mutex, so a waiter that has just tested close_done and is about to sleep
    // cannot miss the notification.
    std::lock_guard done(server->close_mutex);
    server->close_done = true;
  }
  server->close_signal.notify_all();
}

const PeerIdentity& read_peer_identity_once(PendingPeerRequest& request, const IdentityLog& log) {
  std::lock_guard lock(request.identity_mutex);
  // Read on first use and kept, the empty identity included; a second caller waits on the mutex
  // and gets the same result. The reference is valid as long as the request lives.
  if (!request.identity) request.identity = request.server->identity_reader().read(request.credentials, log);
  return *request.identity;
}

void serve_peer_connection(const std::shared_ptr<PeerSocketServer>& server, std::shared_ptr<Socket> socket) {
  try {
    const uint64_t number = server->next_connection.fetch_add(1);
    {
      std::lock_guard lock(server->mutex);
      // Tested under the lock that closing uses: either the close finds this socket in the table
      // and shuts it down, or this thread sees `closed` and the socket is released.
      if (server->closed.load()) return;
      // Entered before the conversation begins, so that a close can interrupt a thread already
      // waiting for the peer.
      server->connections[number] = socket;
    }
    // The temporary is destroyed at the end of this statement, and with it the handle, unless
    // hand_off has moved it into a request.
    Conversation(server, std::move(socket)).run(number);
  } catch (...) {
    post_peer_log(*server, 2, "The connection thread of " + server->path() + " panicked: " +
                                  host::panic_text(std::current_exception()));
  }
}

bool peer_connection_alive(PendingPeerRequest& request) {
  if (request.closed.load() || request.server->closed.load()) return false;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(request.handle_mutex);
    // The reference is copied under the lock and used after it, so the handle may be dropped
    // meanwhile without the descriptor being closed under the receive.
    if (request.handle) socket = request.handle->socket();
  }
  if (!socket) return false;
  // The flag stays set once an end was seen, so later calls answer false without touching the
  // socket.
  if (receive_shows_end(socket->fd())) request.closed.exchange(true);
  return !request.closed.load();
}

bool peer_write_line(PendingPeerRequest& request, const std::string& text) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(request.handle_mutex);
    // Holding the Socket keeps the descriptor open for the whole write, and handle_mutex is not
    // held while a slow peer is waited for.
    if (request.handle) socket = request.handle->socket();
  }
  if (!socket) return false;
  PeerSocketServer& server = *request.server;
  auto result = write_all_by_deadline(socket->fd(), text + "\n", server.options().write_timeout_ms, server.stop);
  if (result.outcome == WriteOutcome::Failed) {
    // Part of the line may already be out, so another line could not be told apart from its rest;
    // the request counts as closed from here.
    request.closed.store(true);
    return false;
  }
  if (result.outcome == WriteOutcome::NotInTime) {
    post_peer_log(server, 1, "A local peer read nothing for " + std::to_string(server.options().write_timeout_ms) +
                                 " ms, so the connection ends");
    request.closed.store(true);
    return false;
  }
  return true;
}

}  // namespace brume::peers
