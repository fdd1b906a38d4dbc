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

// A loopback listener whose accepted connections are served on threads of their own. Destroying it
// wakes the blocking accept and every blocking read of those threads, then joins them all. An owner
// declares it last, so that it is destroyed before what its threads use.
class ConnectionThreads {
 public:
  using Accepted = std::function<void(const std::shared_ptr<Tcp::socket>&)>;
  ConnectionThreads() : acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~ConnectionThreads() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept, which closing alone does not
    if (acceptThread_.joinable()) acceptThread_.join();
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : watches_) ::shutdown(fd, SHUT_RDWR);  // wakes the connections' blocking reads
    }
    for (auto& t : threads_) t.join();
    for (const int fd : watches_) ::close(fd);
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts accepting: `accepted` runs on the listener's thread for each connection (usually to Run it).
  void Start(Accepted accepted) {
    acceptThread_ = std::thread([this, accepted = std::move(accepted)] {
      while (true) {
        auto socket = std::make_shared<Tcp::socket>(io_);
        boost::system::error_code error;
        acceptor_.accept(*socket, error);
        if (error) return;
        accepted(socket);
      }
    });
  }
  // Runs `body` on a thread of its own; destroying the listener shuts `sockets` down, to wake the
  // body's blocking reads, and joins it.
  void Run(std::initializer_list<Tcp::socket*> sockets, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // Our own handles: each socket is closed by its owner, on the thread that serves it.
    for (auto* socket : sockets) watches_.push_back(::dup(socket->native_handle()));
    threads_.emplace_back(std::move(body));
  }
  // Each connection served by `serve` on a thread of its own.
  void ServeEach(std::function<void(Tcp::socket&)> serve) {
    Start([this, serve = std::move(serve)](const std::shared_ptr<Tcp::socket>& socket) {
      Run({socket.get()}, [serve, socket] { serve(*socket); });
    });
  }
  asio::io_context& io() { return io_; }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<int> watches_;  // duplicates of the connections' descriptors
  std::vector<std::thread> threads_;
};

// Serves each connection on a thread of its own until destroyed.
class LoopbackHttpPeer {
 public:
  explicit LoopbackHttpPeer(std::string body = "ok") : body_(std::move(body)) {
    listener_.ServeEach([this](Tcp::socket& socket) {
      try {
        serveOne(socket);
      } catch (const std::exception&) {
        // The client went away mid-exchange.
      }
    });
  }
  uint16_t port() const { return listener_.port(); }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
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
  std::mutex mutex_;
  std::vector<std::string> hosts_;
  ConnectionThreads listener_;
};

class LoopbackSocksProxy {
 public:
  struct Connect {
    int addressType;
    std::string host;
    int port;
  };
  explicit LoopbackSocksProxy(uint16_t relayPort, uint8_t replyCode = 0) : relayPort_(relayPort), replyCode_(replyCode) {
    listener_.Start([this](const std::shared_ptr<Tcp::socket>& client) {
      try {
        handshake(client);
      } catch (const std::exception&) {
        // A client that broke off its handshake; the next one is served.
      }
    });
  }
  uint16_t port() const { return listener_.port(); }
  std::vector<Connect> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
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
    auto upstream = std::make_shared<Tcp::socket>(listener_.io());
    upstream->connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), relayPort_));
    const int clientFd = client->native_handle(), upstreamFd = upstream->native_handle();
    listener_.Run({client.get(), upstream.get()}, [client, upstream, upstreamFd] { Pump(*client, *upstream, upstreamFd); });
    listener_.Run({}, [client, upstream, clientFd] { Pump(*upstream, *client, clientFd); });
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
  std::mutex mutex_;
  std::vector<Connect> connects_;
  ConnectionThreads listener_;
};

}  // namespace tcp_peers
