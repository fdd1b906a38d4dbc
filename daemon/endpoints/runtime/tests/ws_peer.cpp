#include "daemon/endpoints/runtime/tests/ws_peer.h"

#include <algorithm>

namespace endpoints_test {

WsPeer::WsPeer(const std::filesystem::path& socket, const std::string& target, std::chrono::milliseconds readTimeout)
    : ws_(io_) {
  ws_.next_layer().connect(socket.string());
  timeval tv{static_cast<time_t>(readTimeout.count() / 1000), static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000)};
  ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws_.handshake("localhost", target);
}

void WsPeer::sendText(const std::string& text) {
  ws_.text(true);
  ws_.write(boost::asio::buffer(text));
}

void WsPeer::sendBinary(const std::string& bytes) {
  ws_.binary(true);
  ws_.write(boost::asio::buffer(bytes));
}

std::optional<std::string> WsPeer::read() {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  ws_.read(buffer, error);
  if (error) {
    error_ = error;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

std::vector<std::string> WsPeer::readAll() {
  std::vector<std::string> messages;
  while (auto message = read()) messages.push_back(*message);
  return messages;
}

bool WsPeer::closedByPeer() const { return error_ == websocket::error::closed; }

websocket::close_reason WsPeer::closeReason() const { return ws_.reason(); }

void WsPeer::close(uint16_t code) { ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code))); }

void WsPeer::drop() {
  boost::system::error_code ignored;
  ws_.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

ScriptedWsServer::ScriptedWsServer(const std::filesystem::path& socket, std::function<void(Stream&)> script)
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

ScriptedWsServer::~ScriptedWsServer() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept that nobody answered
  thread_.join();
}

std::vector<std::string> ScriptedWsServer::ReadAll(Stream& ws, websocket::close_reason* reason) {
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

void LogRecorder::log(const app::logger::LogMessage& message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  added_.notify_all();
}

std::vector<app::logger::LogMessage> LogRecorder::withTag(const std::string& tag, app::logger::Level level) const {
  std::lock_guard lock(mutex_);
  return matching(tag, level);
}

std::vector<app::logger::LogMessage> LogRecorder::waitFor(const std::string& tag, app::logger::Level level,
                                                          size_t count) const {
  std::unique_lock lock(mutex_);
  added_.wait_for(lock, std::chrono::seconds(20), [&] { return matching(tag, level).size() >= count; });
  return matching(tag, level);
}

std::vector<app::logger::LogMessage> LogRecorder::matching(const std::string& tag, app::logger::Level level) const {
  std::vector<app::logger::LogMessage> found;
  for (const auto& m : messages_) {
    if (m.level == level && std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end()) found.push_back(m);
  }
  return found;
}

RecordedLogs::RecordedLogs()
    : recorder(std::make_shared<LogRecorder>()), handle_(app::logger::Companion::instance()->setGlobalDelegate(recorder)) {}

}  // namespace endpoints_test
