#include "daemon/toolagent/handshake/socket_lines.h"

#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/toolagent/handshake/platform/line_socket.h"
#include "kernel/base/utf8.h"

#include <cstring>

namespace app::daemon::agent::handshake {

using quill::util::IOException;

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = quill::util::Utf8SequenceLength(bytes);
    if (length == 0) {
      quill::util::AppendUtf8(out, 0xFFFD);
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::unique_ptr<SocketLineStream> SocketLineStream::connect(const std::string& host, uint16_t port,
                                                            std::chrono::milliseconds readTimeout, std::chrono::milliseconds connectTimeout) {
  return std::make_unique<SocketLineStream>(platform::connectTcp(host, port, readTimeout, connectTimeout));
}

std::unique_ptr<SocketLineStream> SocketLineStream::connectThroughSocks5(const std::string& proxyHost, uint16_t proxyPort,
                                                                         const std::string& host, uint16_t port,
                                                                         std::chrono::milliseconds readTimeout,
                                                                         std::chrono::milliseconds connectTimeout) {
  using app::daemon::endpoints::runtime::client::Socks5Funcs;
  auto stream = connect(proxyHost, proxyPort, readTimeout, connectTimeout);
  const std::string where = host + ":" + std::to_string(port);
  uint8_t reply[262];
  stream->write(Socks5Funcs::kGreeting);
  stream->readExactly(reply, 2);
  Socks5Funcs::checkMethodAnswer(reply, where);
  stream->write(Socks5Funcs::connectRequest(host, port));
  stream->readExactly(reply, 5);
  stream->readExactly(reply + 5, Socks5Funcs::replyRest(reply, where));
  return stream;
}

void SocketLineStream::readExactly(uint8_t* into, std::size_t count) {
  while (buffer_.size() - start_ < count) {
    if (!fill()) throw IOException("The stream ended inside a SOCKS5 reply");
  }
  std::memcpy(into, buffer_.data() + start_, count);
  start_ += count;
}

SocketLineStream::~SocketLineStream() { platform::closeSocket(fd_); }

void SocketLineStream::shutdown() { platform::shutdownSocket(fd_); }

bool SocketLineStream::fill() {
  char chunk[8192];
  const std::size_t n = platform::receiveSome(fd_, chunk, sizeof chunk);
  buffer_.append(chunk, n);
  return n > 0;
}

std::optional<std::string> SocketLineStream::readLine(std::size_t limit) {
  std::size_t scanned = start_;
  bool tooLong = false;
  while (true) {
    if (skipLineFeed_ && start_ < buffer_.size()) {
      if (buffer_[start_] == '\n') ++start_;
      skipLineFeed_ = false;
      scanned = std::max(scanned, start_);
    }
    const std::size_t end = buffer_.find_first_of("\r\n", scanned);
    if (end != std::string::npos) {
      const std::string line = buffer_.substr(start_, end - start_);
      skipLineFeed_ = buffer_[end] == '\r';
      start_ = end + 1;
      if (tooLong || line.size() > limit) throw HandshakeLineTooLongException("A handshake line is longer than " + std::to_string(limit) + " bytes");
      return DecodeUtf8Lossy(line);
    }
    // An over-long line is consumed to its end, but its bytes are not kept.
    if (buffer_.size() - start_ > limit) {
      tooLong = true;
      buffer_.clear();
      start_ = 0;
    } else if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    if (!fill()) {
      if (tooLong) throw HandshakeLineTooLongException("A handshake line is longer than " + std::to_string(limit) + " bytes");
      if (buffer_.size() == start_) return std::nullopt;
      std::string last = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return DecodeUtf8Lossy(last);
    }
  }
}

void SocketLineStream::write(std::string_view bytes) { platform::sendAll(fd_, bytes); }

}  // namespace app::daemon::agent::handshake
