#pragma once
// A stand-in for the tool agent on a loopback TCP port: each request goes to a handler that gives the
// status and JSON body of the answer; the requests are recorded with their Authorization header.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  bool dropConnection = false;  // close the connection without answering
};

using WebSocket = beast::websocket::stream<Tcp::socket&>;

class FakeAgent {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  // Runs an accepted WebSocket of the agent's side; the upgrade is accepted before it is called.
  using WsHandler = std::function<void(WebSocket&, const Seen&)>;
  explicit FakeAgent(Handler handler, WsHandler wsHandler = {})
      : handler_(std::move(handler)), wsHandler_(std::move(wsHandler)), acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : watches_) ::shutdown(fd, SHUT_RDWR);  // wakes the connections' blocking reads
    }
    for (auto& t : connections_) t.join();
    for (const int fd : watches_) ::close(fd);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (true) {
      auto socket = std::make_shared<Tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      if (error) return;
      std::lock_guard lock(mutex_);
      watches_.push_back(::dup(socket->native_handle()));  // our own handle: the socket is closed on its thread
      connections_.emplace_back([this, socket] { serveOne(*socket); });
    }
  }
  void serveOne(Tcp::socket& socket) {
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

  Handler handler_;
  WsHandler wsHandler_;
  asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<Tcp::socket>> sockets_;
  std::vector<int> watches_;  // duplicates of the connections' descriptors
  std::vector<std::thread> connections_;
};

// The agent's side of a WebSocket: one text frame out, one frame in.
inline void Write(WebSocket& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}
inline std::string Read(WebSocket& ws) {
  beast::flat_buffer in;
  ws.read(in);
  return beast::buffers_to_string(in.data());
}

// The agent's welcome on "/system/connection".
inline std::string Welcome(const std::string& version, bool concurrent = false, int number = 0) {
  return R"({"type":"welcome","agentVersion":{"number":)" + std::to_string(number) + R"(,"date":"d","agentVersion":")" + version +
         R"("},"concurrentConnection":)" + (concurrent ? "true" : "false") + "}";
}

}  // namespace fake_agent
