#pragma once
// Loopback TCP peers for the client's TCP roads: an HTTP and WebSocket peer that answers every request
// with a fixed body (and echoes WebSocket text frames), and a SOCKS5 proxy that records the CONNECT it
// is asked for and relays to a fixed loopback port whatever host it names.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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

namespace tcp_peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Tcp = asio::ip::tcp;

// Accepts connections until `acceptor` is shut down and serves each with `serve` on a thread of its own,
// added to `connections`; `watches` takes a duplicate of each connection's descriptor, with which the
// owner wakes the connections' blocking reads. Both lists are written under `mutex`.
template <class Serve>
void AcceptEach(asio::io_context& io, Tcp::acceptor& acceptor, std::mutex& mutex, std::vector<int>& watches,
                std::vector<std::thread>& connections, Serve serve) {
  while (true) {
    auto socket = std::make_shared<Tcp::socket>(io);
    boost::system::error_code error;
    acceptor.accept(*socket, error);
    if (error) return;
    std::lock_guard lock(mutex);
    watches.push_back(::dup(socket->native_handle()));  // our own handle: the socket is closed on its thread
    connections.emplace_back([serve, socket] { serve(*socket); });
  }
}

// Serves each connection on a thread of its own until destroyed.
class LoopbackHttpPeer {
 public:
  explicit LoopbackHttpPeer(std::string body = "ok") : body_(std::move(body)), acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpPeer() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept, which closing alone does not
    thread_.join();
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : watches_) ::shutdown(fd, SHUT_RDWR);  // wakes the connections' blocking reads
    }
    for (auto& t : connections_) t.join();
    for (const int fd : watches_) ::close(fd);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  void serve() {
    AcceptEach(io_, acceptor_, mutex_, watches_, connections_, [this](Tcp::socket& socket) {
      try {
        serveOne(socket);
      } catch (const std::exception&) {
        // The client went away mid-exchange.
      }
    });
  }
  void serveOne(Tcp::socket& socket) {
    beast::flat_buffer buffer;
    while (true) {
      beast::http::request<beast::http::string_body> request;
      boost::system::error_code error;
      beast::http::read(socket, buffer, request, error);
      if (error) return;
      {
        std::lock_guard lock(mutex_);
        hosts_.push_back(std::string(request[beast::http::field::host]));
      }
      if (beast::websocket::is_upgrade(request)) {
        beast::websocket::stream<Tcp::socket&> ws(socket);
        ws.accept(request);
        while (true) {
          beast::flat_buffer message;
          ws.read(message, error);
          if (error) return;
          ws.text(true);
          ws.write(message.data());
        }
      }
      beast::http::response<beast::http::string_body> response(beast::http::status::ok, 11);
      response.body() = body_ + " " + std::string(request.target());
      response.prepare_payload();
      beast::http::write(socket, response);
    }
  }

  std::string body_;
  asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> hosts_;
  std::vector<std::shared_ptr<Tcp::socket>> sockets_;
  std::vector<int> watches_;  // duplicates of the connections' descriptors
  std::vector<std::thread> connections_;
};

class LoopbackSocksProxy {
 public:
  struct Connect {
    int addressType;
    std::string host;
    int port;
  };
  explicit LoopbackSocksProxy(uint16_t relayPort, uint8_t replyCode = 0)
      : relayPort_(relayPort), replyCode_(replyCode), acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSocksProxy() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : watches_) ::shutdown(fd, SHUT_RDWR);  // wakes the connections' blocking reads
    }
    for (auto& t : relays_) t.join();
    for (const int fd : watches_) ::close(fd);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Connect> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  void serve() {
    while (true) {
      auto client = std::make_shared<Tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*client, error);
      if (error) return;
      try {
        handshake(client);
      } catch (const std::exception&) {
        // A client that broke off its handshake; the next one is served.
      }
    }
  }
  void handshake(const std::shared_ptr<Tcp::socket>& client) {
    uint8_t head[3];
    asio::read(*client, asio::buffer(head, 3));
    const uint8_t method[2] = {5, 0};
    asio::write(*client, asio::buffer(method, 2));
    uint8_t request[5];
    asio::read(*client, asio::buffer(request, 5));
    std::string host(request[4], '\0');
    asio::read(*client, asio::buffer(host.data(), host.size()));
    uint8_t port[2];
    asio::read(*client, asio::buffer(port, 2));
    {
      std::lock_guard lock(mutex_);
      connects_.push_back({request[3], host, port[0] << 8 | port[1]});
    }
    const uint8_t reply[10] = {5, replyCode_, 0, 1, 127, 0, 0, 1, 0, 0};
    asio::write(*client, asio::buffer(reply, 10));
    if (replyCode_ != 0) return;
    auto upstream = std::make_shared<Tcp::socket>(io_);
    upstream->connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), relayPort_));
    std::lock_guard lock(mutex_);
    watches_.push_back(::dup(client->native_handle()));
    watches_.push_back(::dup(upstream->native_handle()));
    const int clientFd = client->native_handle(), upstreamFd = upstream->native_handle();
    relays_.emplace_back([client, upstream, upstreamFd] { Pump(*client, *upstream, upstreamFd); });
    relays_.emplace_back([client, upstream, clientFd] { Pump(*upstream, *client, clientFd); });
  }
  static void Pump(Tcp::socket& from, Tcp::socket& to, int toFd) {
    char chunk[4096];
    boost::system::error_code error;
    while (true) {
      const std::size_t n = from.read_some(asio::buffer(chunk), error);
      if (error) break;
      asio::write(to, asio::buffer(chunk, n), error);
      if (error) break;
    }
    ::shutdown(toFd, SHUT_WR);  // the other pump reads this socket: the syscall alone
  }

  uint16_t relayPort_;
  uint8_t replyCode_;
  asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> relays_;
  std::mutex mutex_;
  std::vector<Connect> connects_;
  std::vector<std::shared_ptr<Tcp::socket>> sockets_;
  std::vector<int> watches_;  // duplicates of the connections' descriptors
};

}  // namespace tcp_peers
