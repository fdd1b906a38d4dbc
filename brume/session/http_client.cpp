#include "brume/session/http_client.h"

// The portable half of the client: the request, the answer's parsing and the callback port's text;
// the connection itself is a back end's (platform/*/http_connection.cpp).
#include <algorithm>
#include <optional>

#include "brume/session/start_errors.h"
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

// The answer, read through one buffer under one deadline.
class AnswerReader {
 public:
  AnswerReader(HttpConnection& connection, SteadyTime deadline) : connection_(connection), deadline_(deadline) {}

  IoResult<bool> fill() {
    if (pos_ < len_) return true;
    auto left = millis_left_rounded_up(deadline_);
    if (left <= 0) return deadline_passed();
    auto n = connection_.receive(buffer_, sizeof buffer_, std::chrono::milliseconds(left));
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
    return to_display_text(bytes);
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
  HttpConnection& connection_;
  SteadyTime deadline_;
  uint8_t buffer_[8192];
  size_t pos_ = 0, len_ = 0;
};

IoStatus send_request(HttpConnection& connection, const Bytes& request, SteadyTime deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    auto left = millis_left_rounded_up(deadline);
    if (left <= 0) return deadline_passed();
    auto n = connection.send_some(request.data() + sent, request.size() - sent, std::chrono::milliseconds(left));
    if (!n) return n.error();
    if (n.value() == 0) return IoError{IoKind::WriteZero, "failed to write whole buffer"};
    sent += n.value();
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

long long millis_left_rounded_up(SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  if (ms < left) ms += std::chrono::milliseconds(1);
  return ms.count();
}

IoError deadline_passed_error() { return deadline_passed(); }

IoResult<uint16_t> callback_port_from_text(const std::string& port_file, const std::string& text) {
  IoError none{IoKind::NotFound, port_file + " names no port of the callback server"};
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
  auto connection = connect_callback_server(port.value(), deadline);
  if (!connection) return connection.error();
  deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(3));
  if (auto sent = send_request(*connection.value(), build_hook_request(target, port.value(), body, headers), deadline); !sent)
    return sent.error();

  AnswerReader reader(*connection.value(), deadline);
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
