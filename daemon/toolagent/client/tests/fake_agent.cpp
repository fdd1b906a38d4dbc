#include "daemon/toolagent/client/tests/fake_agent.h"

#include "daemon/endpoints/runtime/tests/tcp_peers.h"

namespace fake_agent {

FakeAgent::FakeAgent(Handler handler, WsHandler wsHandler)
    : handler_(std::move(handler)), wsHandler_(std::move(wsHandler)), acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : watches_) ::shutdown(fd, SHUT_RDWR);  // wakes the connections' blocking reads
  }
  for (auto& t : connections_) t.join();
  for (const int fd : watches_) ::close(fd);
}

uint16_t FakeAgent::port() const { return acceptor_.local_endpoint().port(); }

std::vector<Seen> FakeAgent::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeAgent::serve() {
  tcp_peers::AcceptEach(io_, acceptor_, mutex_, watches_, connections_, [this](Tcp::socket& socket) { serveOne(socket); });
}

void FakeAgent::serveOne(Tcp::socket& socket) {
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
