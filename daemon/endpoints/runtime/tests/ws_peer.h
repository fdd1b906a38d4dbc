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
         std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000))
      : ws_(io_) {
    ws_.next_layer().connect(socket.string());
    timeval tv{static_cast<time_t>(readTimeout.count() / 1000), static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000)};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("localhost", target);
  }

  void sendText(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void sendBinary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }

  // The next message, or none once the connection has closed (see closeReason) or failed.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    ws_.read(buffer, error);
    if (error) {
      error_ = error;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  // Reads until the connection ends; the messages read on the way.
  std::vector<std::string> readAll() {
    std::vector<std::string> messages;
    while (auto message = read()) messages.push_back(*message);
    return messages;
  }

  bool closedByPeer() const { return error_ == websocket::error::closed; }
  websocket::close_reason closeReason() const { return ws_.reason(); }
  boost::system::error_code error() const { return error_; }

  void close(uint16_t code) {
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code)));
  }
  // Ends the byte stream without a close frame.
  void drop() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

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

  ScriptedWsServer(const std::filesystem::path& socket, std::function<void(Stream&)> script)
      : acceptor_(io_, boost::asio::local::stream_protocol::endpoint(socket.string())) {
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code error;
      boost::asio::local::stream_protocol::socket peer(io_);
      acceptor_.accept(peer, error);
      if (error) return;
      timeval tv{5, 0};  // no read of the script waits for ever
      ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Stream ws(std::move(peer));
      try {
        ws.accept();
        script(ws);
      } catch (const boost::system::system_error&) {
      }
    });
  }
  ~ScriptedWsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept that nobody answered
    thread_.join();
  }

  // Reads messages until the connection ends; the messages and the peer's close reason.
  static std::vector<std::string> ReadAll(Stream& ws, websocket::close_reason* reason = nullptr) {
    std::vector<std::string> messages;
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code error;
      ws.read(buffer, error);
      if (error) {
        if (reason && error == websocket::error::closed) *reason = ws.reason();
        return messages;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
};

// Installed as the global log delegate for the life of the object.
class LogRecorder : public app::logger::Logger {
 public:
  LogRecorder() = default;
  void log(const app::logger::LogMessage& message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    added_.notify_all();
  }
  std::vector<app::logger::LogMessage> withTag(const std::string& tag, app::logger::Level level) const {
    std::lock_guard lock(mutex_);
    return matching(tag, level);
  }
  // Waits (bounded) until `count` entries of the tag and level are there, and returns them.
  std::vector<app::logger::LogMessage> waitFor(const std::string& tag, app::logger::Level level, size_t count) const {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, std::chrono::seconds(20), [&] { return matching(tag, level).size() >= count; });
    return matching(tag, level);
  }

 private:
  // With the mutex held.
  std::vector<app::logger::LogMessage> matching(const std::string& tag, app::logger::Level level) const {
    std::vector<app::logger::LogMessage> found;
    for (const auto& m : messages_) {
      if (m.level == level && std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end()) found.push_back(m);
    }
    return found;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<app::logger::LogMessage> messages_;
};

class RecordedLogs {
 public:
  RecordedLogs()
      : recorder(std::make_shared<LogRecorder>()), handle_(app::logger::Companion::instance()->setGlobalDelegate(recorder)) {}
  std::shared_ptr<LogRecorder> recorder;

 private:
  app::logger::DelegateHandle handle_;
};

}  // namespace endpoints_test
