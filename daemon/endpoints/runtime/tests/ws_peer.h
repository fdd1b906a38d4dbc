#pragma once
// Test peers for WebSocket tests: a blocking Beast client over the Unix socket, and a logger that
// keeps what it is given.

#include "applib/logger/logger.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace endpoints_test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WsPeer {
 public:
  // Connects and completes the opening handshake; every read gives up after `readTimeout`.
  WsPeer(const std::filesystem::path& socket, const std::string& target,
         std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000));

  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);

  // The next message, or none once the connection has closed (see closeReason) or failed.
  std::optional<std::string> read();

  // Reads until the connection ends; the messages read on the way.
  std::vector<std::string> readAll();

  bool closedByPeer() const;
  websocket::close_reason closeReason() const;
  boost::system::error_code error() const { return error_; }

  void close(uint16_t code);
  // Ends the byte stream without a close frame.
  void drop();

 private:
  boost::asio::io_context io_;
  websocket::stream<boost::asio::local::stream_protocol::socket> ws_;
  boost::system::error_code error_;
};

// A WebSocket server peer that accepts one connection on a Unix socket and runs a script on it, on a
// thread of its own; for peer behaviour that the daemon's server never shows.
class ScriptedWsServer {
 public:
  using Stream = websocket::stream<boost::asio::local::stream_protocol::socket>;

  ScriptedWsServer(const std::filesystem::path& socket, std::function<void(Stream&)> script);
  ~ScriptedWsServer();

  // Reads messages until the connection ends; the messages and the peer's close reason.
  static std::vector<std::string> ReadAll(Stream& ws, websocket::close_reason* reason = nullptr);

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
};

// Installed as the global log delegate for the life of the object.
class LogRecorder : public app::logger::Logger {
 public:
  LogRecorder() = default;
  void log(const app::logger::LogMessage& message) override;
  std::vector<app::logger::LogMessage> withTag(const std::string& tag, app::logger::Level level) const;
  // Waits (bounded) until `count` entries of the tag and level are there, and returns them.
  std::vector<app::logger::LogMessage> waitFor(const std::string& tag, app::logger::Level level, size_t count) const;

 private:
  // With the mutex held.
  std::vector<app::logger::LogMessage> matching(const std::string& tag, app::logger::Level level) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<app::logger::LogMessage> messages_;
};

class RecordedLogs {
 public:
  RecordedLogs();
  std::shared_ptr<LogRecorder> recorder;

 private:
  app::logger::DelegateHandle handle_;
};

}  // namespace endpoints_test
