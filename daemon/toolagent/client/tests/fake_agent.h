#pragma once
// A stand-in for the tool agent on a loopback TCP port: each request goes to a handler that gives the
// status and JSON body of the answer; the requests are recorded with their Authorization header.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tcp_peers {
class ConnectionThreads;
}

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
  explicit FakeAgent(Handler handler, WsHandler wsHandler = {});
  ~FakeAgent();
  uint16_t port() const;
  std::vector<Seen> seen();

 private:
  void serveOne(Tcp::socket& socket);

  Handler handler_;
  WsHandler wsHandler_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::unique_ptr<tcp_peers::ConnectionThreads> listener_;  // last: its threads use the members above
};

// The agent's side of a WebSocket: one text frame out, one frame in.
void Write(WebSocket& ws, const std::string& text);
std::string Read(WebSocket& ws);

// The agent's welcome on "/system/connection".
std::string Welcome(const std::string& version, bool concurrent = false, int number = 0);

}  // namespace fake_agent
