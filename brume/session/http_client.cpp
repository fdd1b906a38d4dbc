#include "brume/session/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "brume/session/session_socket.h"
#include "kernel/base/utf8.h"

namespace brume::session {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
constexpr size_t kHeadLimit = 65536;
constexpr size_t kBodyLimit = 1048576;

IoError invalid_data(std::string text) { return {IoKind::InvalidData, std::move(text)}; }
IoError deadline_passed() { return {IoKind::TimedOut, "the deadline of the request passed"}; }
IoError body_too_long() { return invalid_data("the body of the answer is longer than 1048576 bytes"); }

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

bool equal_ignoring_case(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Digits in the given base after at most one "+", with the reasons of a strict integer parser.
Result<uint64_t, Failure> parse_number(const std::string& text, unsigned base) {
  if (text.empty()) return Failure{"cannot parse integer from empty string"};
  size_t start = text[0] == '+' ? 1 : 0;
  if (start == text.size()) return Failure{"invalid digit found in string"};
  uint64_t value = 0;
  bool overflow = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return Failure{"invalid digit found in string"};
    if (value > (UINT64_MAX - digit) / base) overflow = true;
    else value = value * base + digit;
  }
  if (overflow) return Failure{"number too large to fit in target type"};
  return value;
}

long long millis_left_rounded_up(SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  if (ms < left) ms += std::chrono::milliseconds(1);
  return ms.count();
}

IoStatus set_socket_timeout(int fd, int option, long long ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return errno_error(errno);
  return Done{};
}

IoResult<Socket> connect_loopback(uint16_t port, SteadyTime deadline) {
  auto left = millis_left_rounded_up(deadline);
  if (left <= 0) return deadline_passed();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_error(errno);
  Socket sock(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return errno_error(errno);
    pollfd entry{fd, POLLOUT, 0};
    int rc = poll(&entry, 1, int(std::min<long long>(left, 500)));
    if (rc == 0) return IoError{IoKind::TimedOut, "the connect to 127.0.0.1:" + std::to_string(port) + " timed out"};
    if (rc < 0) return errno_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return errno_error(err);
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

// The answer, read through one buffer under one deadline.
class AnswerReader {
 public:
  AnswerReader(int fd, SteadyTime deadline) : fd_(fd), deadline_(deadline) {}

  // One read from the socket; 0 is the end of the data.
  IoResult<size_t> read_with_deadline(uint8_t* out, size_t size) {
    auto left = millis_left_rounded_up(deadline_);
    if (left <= 0) return deadline_passed();
    if (auto set = set_socket_timeout(fd_, SO_RCVTIMEO, left); !set) return set.error();
    for (;;) {
      ssize_t n = recv(fd_, out, size, 0);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoError{IoKind::TimedOut, "the answer did not come in time"};
      if (errno == ENOTCONN || errno == ESHUTDOWN) return size_t(0);
      return errno_error(errno);
    }
  }

  IoResult<bool> fill() {
    if (pos_ < len_) return true;
    auto n = read_with_deadline(buffer_, sizeof buffer_);
    if (!n) return n.error();
    pos_ = 0;
    len_ = n.value();
    return len_ > 0;
  }

  // A line without its LF (and one CR before it), counted against `allowance`.
  IoResult<std::string> line(size_t& allowance) {
    std::string bytes;
    for (;;) {
      auto more = fill();
      if (!more) return more.error();
      if (!more.value()) return invalid_data("the answer ends inside its head");
      uint8_t c = buffer_[pos_++];
      if (allowance == 0) return invalid_data("the head of the answer is longer than 65536 bytes");
      --allowance;
      if (c == '\n') break;
      bytes.push_back(char(c));
    }
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    return to_text(bytes);
  }

  IoStatus exact(Bytes& body, uint64_t n) {
    while (n > 0) {
      auto more = fill();
      if (!more) return more.error();
      if (!more.value()) return IoError{IoKind::UnexpectedEof, "failed to fill whole buffer"};
      size_t take = std::min<uint64_t>(n, len_ - pos_);
      body.insert(body.end(), buffer_ + pos_, buffer_ + pos_ + take);
      pos_ += take;
      n -= take;
    }
    return Done{};
  }

  IoStatus to_end(Bytes& body, size_t limit) {
    for (;;) {
      auto more = fill();
      if (!more) return more.error();
      if (!more.value()) return Done{};
      size_t take = std::min(len_ - pos_, limit + 1 - body.size());
      body.insert(body.end(), buffer_ + pos_, buffer_ + pos_ + take);
      pos_ += take;
      if (body.size() > limit) return Done{};
    }
  }

 private:
  static std::string to_text(const std::string& bytes) {
    if (quill::util::IsValidUtf8(bytes)) return bytes;
    std::string out;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      size_t n = quill::util::Utf8SequenceLength(rest);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        rest.remove_prefix(1);
      } else {
        out.append(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    return out;
  }

  int fd_;
  SteadyTime deadline_;
  uint8_t buffer_[8192];
  size_t pos_ = 0, len_ = 0;
};

IoStatus send_request(int fd, const Bytes& request, SteadyTime deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    auto left = millis_left_rounded_up(deadline);
    if (left <= 0) return deadline_passed();
    if (auto set = set_socket_timeout(fd, SO_SNDTIMEO, left); !set) return set.error();
    ssize_t n = send(fd, request.data() + sent, std::min<size_t>(request.size() - sent, 2147483647), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return IoError{IoKind::TimedOut, "the request could not be sent in time"};
      return errno_error(errno);
    }
    if (n == 0) return IoError{IoKind::WriteZero, "failed to write whole buffer"};
    sent += size_t(n);
  }
  return Done{};
}

IoStatus read_chunked(AnswerReader& reader, Bytes& body) {
  size_t allowance = kHeadLimit;
  for (;;) {
    auto line = reader.line(allowance);
    if (!line) return line.error();
    std::string size_text = trim(line->substr(0, line->find(';')));
    auto size = parse_number(size_text, 16);
    if (!size) return invalid_data("the chunk size `" + size_text + "`: " + size.error().text);
    if (size.value() == 0) {
      for (;;) {
        auto trailer = reader.line(allowance);
        if (!trailer) return trailer.error();
        if (trailer->empty()) return Done{};
      }
    }
    if (size.value() > kBodyLimit - body.size()) return body_too_long();
    if (auto read = reader.exact(body, size.value()); !read) return read;
    auto end = reader.line(allowance);
    if (!end) return end.error();
    if (!end->empty()) return invalid_data("a chunk does not end with CRLF");
  }
}

}  // namespace

IoResult<uint16_t> read_callback_port(const std::string& port_file) {
  IoError none{IoKind::NotFound, port_file + " names no port of the callback server"};
  // Non-blocking, and only a regular file counts: a FIFO in its place must not hang the caller.
  int fd = open(port_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return none;
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[64];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) text.assign(buffer, size_t(n));
  }
  close(fd);
  if (!quill::util::IsValidUtf8(text)) return none;
  std::string digits = trim(text);
  auto port = parse_number(digits, 10);
  if (!port || port.value() < 20000 || port.value() > 32767) return none;
  return uint16_t(port.value());
}

Bytes build_hook_request(const HookTarget& target, uint16_t port, const Bytes& body, const ExtraHeaders& headers) {
  std::string head = "POST " + target.endpoint + " HTTP/1.1\r\n";
  head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  head += "Content-Type: application/json\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n";
  head += "Authorization: " + target.authorization + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

IoResult<HttpAnswer> post_hook_event(const HookTarget& target, const Bytes& body, const ExtraHeaders& headers,
                                     SteadyTime deadline) {
  auto port = read_callback_port(target.port_file);
  if (!port) return port.error();
  auto sock = connect_loopback(port.value(), deadline);
  if (!sock) return sock.error();
  deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(3));
  int one = 1;
  if (setsockopt(sock->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return errno_error(errno);
  if (auto sent = send_request(sock->fd(), build_hook_request(target, port.value(), body, headers), deadline); !sent)
    return sent.error();

  AnswerReader reader(sock->fd(), deadline);
  size_t allowance = kHeadLimit;
  auto status_line = reader.line(allowance);
  if (!status_line) return status_line.error();
  const std::string& s = status_line.value();
  std::optional<uint64_t> status;
  if (s.size() >= 12 && s.compare(0, 7, "HTTP/1.") == 0)
    if (auto parsed = parse_number(s.substr(9, 3), 10); parsed && parsed.value() <= 65535) status = parsed.value();
  if (!status) return invalid_data("the status line `" + s + "` is not HTTP/1.x");
  bool chunked = false;
  std::optional<uint64_t> content_length;
  for (;;) {
    auto line = reader.line(allowance);
    if (!line) return line.error();
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return invalid_data("the header `" + line.value() + "` has no colon");
    std::string name = line->substr(0, colon);
    std::string value = trim(line->substr(colon + 1));
    if (equal_ignoring_case(name, "transfer-encoding")) {
      chunked = equal_ignoring_case(value, "chunked");
    } else if (equal_ignoring_case(name, "content-length")) {
      auto length = parse_number(value, 10);
      if (!length) return invalid_data("the Content-Length `" + value + "`: " + length.error().text);
      content_length = length.value();
    }
  }
  HttpAnswer answer{uint16_t(*status), {}};
  if (*status == 204 || *status == 304) return answer;
  if (chunked) {
    if (auto read = read_chunked(reader, answer.body); !read) return read.error();
  } else if (content_length) {
    if (*content_length > kBodyLimit) return body_too_long();
    if (auto read = reader.exact(answer.body, *content_length); !read) return read.error();
  } else {
    if (auto read = reader.to_end(answer.body, kBodyLimit); !read) return read.error();
    if (answer.body.size() > kBodyLimit) return body_too_long();
  }
  return answer;
}

}  // namespace brume::session
