#include "daemon/toolagent/handshake/socket_lines.h"

#include "daemon/endpoints/runtime/client/http_client.h"
#include "kernel/base/utf8.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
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

namespace {
// connect(2) bounded by `timeout`: 0, or the errno of the failure (ETIMEDOUT when time ran out).
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (::connect(fd, address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return error;
}
}  // namespace

std::unique_ptr<SocketLineStream> SocketLineStream::connect(const std::string& host, uint16_t port,
                                                            std::chrono::milliseconds readTimeout, std::chrono::milliseconds connectTimeout) {
  addrinfo hints{};  // any address family
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw IOException("Cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  int lastError = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    lastError = ConnectWithin(fd, a->ai_addr, a->ai_addrlen, connectTimeout);
    if (lastError == 0) {
      ::freeaddrinfo(found);
      timeval tv{};
      tv.tv_sec = readTimeout.count() / 1000;
      tv.tv_usec = (readTimeout.count() % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return std::make_unique<SocketLineStream>(fd);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw IOException("Cannot connect to " + host + ":" + service + ": " + std::strerror(lastError));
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

SocketLineStream::~SocketLineStream() { ::close(fd_); }

void SocketLineStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool SocketLineStream::fill() {
  char chunk[8192];
  while (true) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw IOException("Read timed out");
    throw IOException(std::string("Read failed: ") + std::strerror(errno));
  }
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

void SocketLineStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IOException(std::string("Write failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace app::daemon::agent::handshake
