/*
 * Answers HTTP requests and WebSocket upgrades on a TCP listener the way a test scripts them. The
 * listener runs serveOne for a connection, which loops over its requests, records them under the
 * mutex and hands them to one of the two handlers. An upgraded connection belongs to the WebSocket
 * script until that returns, while a plain one stays open for the next request. Write, Read and
 * Welcome serve those scripts.
 */
#include "daemon/toolagent/client/tests/fake_agent.h"

#include "daemon/endpoints/runtime/tests/tcp_peers.h"

namespace fake_agent {

FakeAgent::FakeAgent(Handler handler, WsHandler wsHandler)
    : handler_(std::move(handler)), wsHandler_(std::move(wsHandler)), listener_(std::make_unique<tcp_peers::ConnectionThreads>()) {
  // Serving starts in the body, once the handlers and the mutex that serveOne uses are built.
  listener_->ServeEach([this](Tcp::socket& socket) { serveOne(socket); });
}

// Defined here because the header only declares ConnectionThreads, and unique_ptr needs the full
// type to delete it.
FakeAgent::~FakeAgent() = default;

uint16_t FakeAgent::port() const { return listener_->port(); }

std::vector<Seen> FakeAgent::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeAgent::serveOne(Tcp::socket& socket) {
  // Shared by all requests of the connection, since a read may take in bytes of the next one.
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    Seen seen{std::string(request.method_string()), std::string(request.target()), std::string(request[http::field::authorization]),
              std::string(request[http::field::content_type]), request.body()};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    // Without a WebSocket handler an upgrade falls through to the plain handler, which can refuse
    // it with a status such as 404.
    if (beast::websocket::is_upgrade(request) && wsHandler_) {
      WebSocket ws(socket);
      ws.accept(request, error);
      if (error) return;
      try {
        wsHandler_(ws, seen);
      } catch (const std::exception&) {
        // The client went away mid-script.
      }
      return;
    }
    const Answer answer = handler_(seen);
    if (answer.dropConnection) {
      socket.shutdown(Tcp::socket::shutdown_both, error);
      return;
    }
    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    response.set(http::field::content_type, "application/json");
    response.body() = answer.body;
    response.prepare_payload();
    http::write(socket, response, error);
    if (error) return;
  }
}

void Write(WebSocket& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}

std::string Read(WebSocket& ws) {
  beast::flat_buffer in;
  ws.read(in);
  return beast::buffers_to_string(in.data());
}

std::string Welcome(const std::string& version, bool concurrent, int number) {
  return R"({"type":"welcome","agentVersion":{"number":)" + std::to_string(number) + R"(,"date":"d","agentVersion":")" + version +
         R"("},"concurrentConnection":)" + (concurrent ? "true" : "false") + "}";
}

}  // namespace fake_agent
