#pragma once
// The handshake's lines over a connected TCP socket, with blocking reads bounded by a timeout.

#include "daemon/toolagent/handshake/handshake_lines.h"
#include "daemon/toolagent/handshake/platform/line_socket.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace app::daemon::agent::handshake {

class SocketLineStream final : public HandshakeLineReader, public HandshakeLineWriter {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  // Connects to host:port within `connectTimeout`; a read that waits longer than `readTimeout` fails
  // with an IOException.
  static std::unique_ptr<SocketLineStream> connect(const std::string& host, uint16_t port, std::chrono::milliseconds readTimeout,
                                                   std::chrono::milliseconds connectTimeout = kConnectTimeout);
  // The same through a SOCKS5 proxy at proxyHost:proxyPort, which is given `host` unresolved.
  static std::unique_ptr<SocketLineStream> connectThroughSocks5(const std::string& proxyHost, uint16_t proxyPort, const std::string& host,
                                                                uint16_t port, std::chrono::milliseconds readTimeout,
                                                                std::chrono::milliseconds connectTimeout = kConnectTimeout);
  explicit SocketLineStream(platform::SocketHandle fd) : fd_(fd) {}
  ~SocketLineStream() override;
  SocketLineStream(const SocketLineStream&) = delete;
  SocketLineStream& operator=(const SocketLineStream&) = delete;

  std::optional<std::string> readLine(std::size_t limit) override;
  void write(std::string_view bytes) override;
  void flush() override {}
  // From any thread: ends the socket in both directions, so that a read or write blocked in another
  // thread returns at once.
  void shutdown();

 private:
  bool fill();  // false at the end of the stream
  void readExactly(uint8_t* into, std::size_t count);

  platform::SocketHandle fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool skipLineFeed_ = false;  // the last line ended in CR: a LF right after it belongs to it
};

// Bytes that are not valid UTF-8 become U+FFFD, one per offending byte.
std::string DecodeUtf8Lossy(std::string_view bytes);

}  // namespace app::daemon::agent::handshake
