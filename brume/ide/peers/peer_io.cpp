/*
 * Reads and writes lines on a peer's non-blocking socket. Both directions try the system call
 * first and, when it would block, wait in wait_socket_ready, which polls in short slices so that
 * the server's stop flag is noticed. LineReader gathers bytes up to a newline, keeps what follows
 * for the next read and notes which processes wrote them where the system tells; finish_peer_line
 * then decodes and trims the line. Log entries go under the server's mutex into a bounded queue
 * that the channel's reader thread empties.
 */
#include "brume/ide/peers/peer_io.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "brume/ide/peers/peer_server.h"
#ifdef _WIN32
#include "brume/ide/core/platform/windows_errors.h"
#endif

namespace brume::peers {

using core::IoError;
using core::IoKind;

namespace {

// The longest single poll, and so roughly the longest delay before a set stop flag is seen.
constexpr auto kSlice = std::chrono::milliseconds(50);
// Entries that may wait at once; further ones are only counted.
constexpr size_t kLogLimit = 256;

IoError socket_closed() { return core::io_error_from_string(IoKind::Other, "the socket is closed"); }

// The Unicode white space characters, not just the ASCII ones. Zero width space, U+200B, is not
// among them and stays in a line.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One decoded character: its code point and length, or none for an invalid sequence of `length` bytes.
struct Decoded {
  std::optional<uint32_t> code;
  // At least 1 even for an invalid sequence, so a loop over the bytes always advances.
  size_t length = 1;
};

// Strict UTF-8; `i` must lie inside `s`. For E2 82 AC the lead gives 2, then 0x82, then 0x20AC,
// with length 3.
Decoded decode_one(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return {lead, 1};
  size_t need = 0;
  uint32_t code = 0;
  // The range allowed for the next byte. Some leads narrow it for the first continuation byte
  // only; the loop then widens it again.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    // Below A0 the form would be overlong; after ED, a byte above 9F would give a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    // Below 90 the form would be overlong; after F4, a byte above 8F would pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {std::nullopt, k};
    const unsigned char c = b(i + k);
    // The offending byte is not counted: E2 41 gives an invalid sequence of length 1, and the 41
    // is decoded next as "A".
    if (c < low || c > high) return {std::nullopt, k};
    low = 0x80, high = 0xBF;
    code = (code << 6) | (c & 0x3F);
  }
  return {code, k};
}

// Expects a code point up to U+10FFFF and does not check it. U+FFFD, for example, becomes EF BF
// BD.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The system's calls: one readiness poll, one send and one receive of a non-blocking socket. A
// failed call gives -1 and its error; would block and interrupted keep their kinds.
#ifdef _WIN32
IoError last_socket_error() { return core::windows_backend::io_error_from_system(DWORD(WSAGetLastError())); }

int poll_once(NativeSocket socket, bool writable, int timeout_ms, IoError& error) {
  WSAPOLLFD p{SOCKET(socket), static_cast<short>(writable ? POLLWRNORM : POLLRDNORM), 0};
  const int n = WSAPoll(&p, 1, timeout_ms);
  if (n == SOCKET_ERROR) {
    error = last_socket_error();
    // An interrupted poll looks like a slice with no result, so wait_socket_ready simply goes
    // round again.
    return error.kind == IoKind::Interrupted ? 0 : -1;
  }
  return n;
}

int64_t send_some(NativeSocket socket, const char* data, size_t size, IoError& error) {
  // The size must fit an int; write_all_by_deadline caps its chunks for this.
  const int n = ::send(SOCKET(socket), data, static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) error = last_socket_error();
  return n;
}

int64_t receive_some(NativeSocket socket, char* data, size_t size, IoError& error) {
  const int n = ::recv(SOCKET(socket), data, static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) error = last_socket_error();
  return n;
}
#else
int poll_once(NativeSocket socket, bool writable, int timeout_ms, IoError& error) {
  struct pollfd p {socket, static_cast<short>(writable ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0 && errno != EINTR) {
    error = core::io_error_from_errno(errno);
    return -1;
  }
  // A hang-up or socket error also counts as ready, and the next send or receive then reports it.
  return n < 0 ? 0 : n;
}

// Every send passes MSG_NOSIGNAL: a peer that hangs up must not end the IDE.
int64_t send_some(NativeSocket socket, const char* data, size_t size, IoError& error) {
  const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) error = core::io_error_from_errno(errno);
  return n;
}
#endif

}  // namespace

// Gives no deadline, meaning an endless wait, when adding `ms` would run past the clock's range.
Deadline deadline_after_ms(uint64_t ms) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (ms >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

WaitResult wait_socket_ready(NativeSocket socket, bool writable, Deadline deadline, const std::atomic<bool>& stop) {
  if (stop.load()) return {Readiness::Stopped, {}};
  for (;;) {
    auto slice_end = Clock::now() + kSlice;
    if (deadline && *deadline < slice_end) slice_end = *deadline;
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with 0. A deadline
    // already past still gets one poll with no wait.
    const auto left = std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(slice_end - Clock::now()).count());
    IoError error;
    const int n = poll_once(socket, writable, static_cast<int>(left), error);
    if (n < 0) return {Readiness::Failed, error};
    // Readiness wins over a deadline that passed during the same poll.
    if (n > 0) return {Readiness::Ready, {}};
    if (deadline && Clock::now() >= *deadline) return {Readiness::DeadlinePassed, {}};
    if (stop.load()) return {Readiness::Stopped, {}};
  }
}

// The timeout runs from the last progress, not from the start. With 1000 ms, a peer that takes
// some bytes every 900 ms is never cut off, however long the whole write lasts.
WriteResult write_all_by_deadline(NativeSocket socket, std::string_view bytes, uint64_t timeout_ms,
                                  const std::atomic<bool>& stop) {
  auto last_progress = Clock::now();
  while (!bytes.empty()) {
    const size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
    IoError error;
    const int64_t n = send_some(socket, bytes.data(), chunk, error);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      last_progress = Clock::now();
      continue;
    }
    if (n < 0 && error.kind == IoKind::Interrupted) continue;
    if (n < 0 && error.kind == IoKind::WouldBlock) {
      Deadline deadline;
      const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - last_progress).count();
      // The same overflow rule as deadline_after_ms, but counted from the last progress.
      if (timeout_ms < static_cast<uint64_t>(room)) deadline = last_progress + std::chrono::milliseconds(timeout_ms);
      auto waited = wait_socket_ready(socket, true, deadline, stop);
      if (waited.readiness == Readiness::DeadlinePassed) return {WriteOutcome::NotInTime, {}};
      if (waited.readiness == Readiness::Stopped) return {WriteOutcome::Failed, socket_closed()};
      if (waited.readiness == Readiness::Failed) return {WriteOutcome::Failed, waited.error};
      continue;
    }
#ifdef _WIN32
    return {WriteOutcome::Failed, n < 0 ? error : core::windows_backend::io_error_from_system(WSAECONNRESET)};
#else
    // A send that takes nothing of a non-empty chunk is treated as a broken connection, since
    // repeating it could loop forever.
    return {WriteOutcome::Failed, n < 0 ? error : core::io_error_from_errno(EPIPE)};
#endif
  }
  return {WriteOutcome::Written, {}};
}

// Without a text nothing is written; an empty text gives a blank line. The outcome is not passed
// on.
void write_peer_line(PeerSocketServer& server, NativeSocket socket, const std::optional<std::string>& text) {
  if (!text) return;
  write_all_by_deadline(socket, *text + "\n", server.options().write_timeout_ms, server.stop);
}

void post_peer_log(PeerSocketServer& server, int level, std::string text) {
  {
    std::lock_guard lock(server.mutex);
    // Checked under the mutex that reader_loop holds when it decides to end, so no entry is queued
    // once the reader has seen the server closed and drained.
    if (server.closed.load()) return;
    if (server.logs.size() >= kLogLimit) {
      ++server.dropped_logs;
    } else {
      server.logs.push_back({std::move(text), level});
    }
  }
  server.event_signal.notify_all();
}

// Replaces each invalid sequence with U+FFFD and trims white space at both ends. "  hi " gives
// "hi"; a line of white space alone gives none.
std::optional<std::string> finish_peer_line(std::string_view bytes) {
  std::string text;
  std::vector<std::pair<size_t, bool>> marks;  // (offset in text, white space) per character
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = decode_one(bytes, i);
    // The offset is taken before the append and counts in `text`, not in `bytes`: one invalid byte
    // grows to three.
    marks.emplace_back(text.size(), d.code && is_white_space(*d.code));
    append_utf8(text, d.code ? *d.code : 0xFFFD);
    i += d.length;
  }
  size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  if (first == last) return std::nullopt;
  const size_t from = marks[first].first;
  // marks[last] is the first character trimmed at the end, so its offset is where the kept text
  // stops. In "  hi " that is 4, and `from` is 2.
  const size_t to = last < marks.size() ? marks[last].first : text.size();
  return text.substr(from, to - from);
}

#ifdef _WIN32
// The receive of Windows names no writer of the bytes.
std::optional<IoError> LineReader::receive() {
  IoError error;
  const int64_t n = receive_some(socket_, buffer_.data(), buffer_.size(), error);
  if (n < 0) return error;
  start_ = 0;
  end_ = static_cast<size_t>(n);
  // Without this, the writer of an earlier receive would be credited with these bytes.
  writer_.reset();
  return std::nullopt;
}
#else
std::optional<IoError> LineReader::receive() {
  // Room for one credentials message, which Linux attaches when the socket has SO_PASSCRED set.
  char control[CMSG_SPACE(sizeof(struct ucred))];
  struct iovec io {buffer_.data(), buffer_.size()};
  struct msghdr msg {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return core::io_error_from_errno(errno);
  start_ = 0;
  end_ = static_cast<size_t>(n);
  writer_.reset();
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      struct ucred cred {};
      // Copied out because the control buffer need not be aligned for the struct.
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      // A pid of 0 names no process, so the writer stays unknown.
      if (cred.pid > 0) writer_ = static_cast<uint64_t>(cred.pid);
    }
  }
  return std::nullopt;
}
#endif

// One deadline covers the whole line, however many receives it takes. A line over `limit` is
// logged and returned without text, but with the writers seen so far.
std::variant<PeerLine, IoError> LineReader::read(uint64_t limit) {
  const Deadline deadline = deadline_after_ms(server_.options().read_timeout_ms);
  PeerLine out;
  std::string bytes;
  auto note_writer = [&] {
    if (writer_ && std::find(out.writer_pids.begin(), out.writer_pids.end(), *writer_) == out.writer_pids.end()) {
      out.writer_pids.push_back(*writer_);
    }
  };
  auto append = [&](size_t from, size_t to) {
    // Exactly `limit` bytes still fit; line ends are not counted.
    if (bytes.size() + (to - from) > limit) {
      post_peer_log(server_, 1, "A line on " + server_.path() + " is longer than " + std::to_string(limit) + " bytes");
      return false;
    }
    bytes.append(buffer_.data() + from, to - from);
    return true;
  };
  // Bytes left from the previous read came from the current writer, who therefore belongs to this
  // line too.
  if (start_ < end_) note_writer();
  for (;;) {
    if (start_ == end_) {
      if (auto error = receive()) {
        if (error->kind == IoKind::WouldBlock || error->kind == IoKind::Interrupted) {
          auto waited = wait_socket_ready(socket_, false, deadline, server_.stop);
          if (waited.readiness == Readiness::DeadlinePassed) {
            return core::io_error_from_string(IoKind::TimedOut, "no byte came before the deadline");
          }
          if (waited.readiness == Readiness::Stopped) return socket_closed();
          if (waited.readiness == Readiness::Failed) return waited.error;
          continue;
        }
        return *error;
      }
      // What was gathered before the peer closed still counts as a line, even without a newline.
      if (end_ == 0) break;  // the peer closed its side
      note_writer();
    }
    size_t from = start_;
    bool finished = false;
    for (size_t i = start_; i < end_; ++i) {
      const char c = buffer_[i];
      // Carriage returns are dropped wherever they stand, so "a\rb\n" reads as "ab"; only a
      // newline ends the line.
      if (c != '\n' && c != '\r') continue;
      if (!append(from, i)) {
        start_ = i;
        return out;
      }
      from = i + 1;
      if (c == '\n') {
        // Bytes after the newline stay in the buffer for the next read.
        start_ = i + 1;
        finished = true;
        break;
      }
    }
    if (finished) break;
    if (!append(from, end_)) {
      start_ = from;
      return out;
    }
    // Marks the buffer as used up, which makes the next round receive again.
    start_ = end_;
  }
  out.line = finish_peer_line(bytes);
  return out;
}

}  // namespace brume::peers
