#include "daemon/endpoints/runtime/client/http_client.h"

#include <array>

#include "daemon/endpoints/runtime/shared/await_on.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/foreign_post.h"
#include "kernel/runtime/scope.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace app::daemon::endpoints::runtime::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using quill::runtime::Context;
using quill::runtime::use_task;
using shared::StreamSocket;
using shared::UnixSocket;
using Tcp = asio::ip::tcp;

struct HttpClient::Connection {
  Connection() : socket(quill::runtime::Reactor()) {}
  StreamSocket socket;
  beast::flat_buffer buffer;
};

namespace {

bool EndsTheStream(const boost::system::error_code& code) {
  return code == asio::error::eof || code == beast::http::error::end_of_stream || code == beast::http::error::partial_message;
}

// A transport failure as the failure kinds that connection-error checks know.
[[noreturn]] void ThrowTransportFailure(const std::string& what, const boost::system::system_error& e) {
  const std::string message = what + ": " + e.code().message();
  if (EndsTheStream(e.code())) throw shared::EndOfStreamException(message, std::current_exception());
  throw shared::SocketException(message, std::current_exception());
}

// Closes what `abort` names when the limit passes before this guard goes: the pending operation then
// ends with an error, which the caller reads as the time-out when `passed()`. Made, fired and ended on
// the reactor thread, which does all socket work.
class ConnectDeadline {
 public:
  ConnectDeadline(std::chrono::steady_clock::time_point at, std::function<void()> abort) : timer_(quill::runtime::Reactor()) {
    timer_.expires_at(at);
    timer_.async_wait([abort = std::move(abort), passed = passed_, over = over_](const boost::system::error_code& code) {
      if (code || *over) return;
      *passed = true;
      abort();
    });
  }
  ~ConnectDeadline() {
    *over_ = true;
    timer_.cancel();
  }
  ConnectDeadline(const ConnectDeadline&) = delete;
  ConnectDeadline& operator=(const ConnectDeadline&) = delete;
  bool passed() const { return *passed_; }

 private:
  std::shared_ptr<bool> passed_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> over_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

[[noreturn]] void ThrowConnectTimeout(const std::string& where, std::chrono::milliseconds limit) {
  throw shared::SocketException("Cannot connect to " + where + ": connect timed out after " + std::to_string(limit.count()) + " ms");
}

Task<void> ConnectUnix(StreamSocket& socket, const std::filesystem::path& path) {
  const asio::local::stream_protocol::endpoint endpoint(path.string());
  UnixSocket unix(quill::runtime::Reactor());
  try {
    co_await unix.async_connect(endpoint, use_task);
  } catch (const boost::system::system_error& e) {
    ThrowTransportFailure("Cannot connect to " + path.string(), e);
  }
  socket = StreamSocket(std::move(unix));
}

Task<void> ConnectTcp(StreamSocket& socket, const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds limit) {
  Tcp::resolver resolver(quill::runtime::Reactor());
  Tcp::socket tcp(quill::runtime::Reactor());
  const std::string where = host + ":" + std::to_string(port);
  const ConnectDeadline guard(deadline, [&resolver, &tcp] {
    resolver.cancel();
    boost::system::error_code ignored;
    tcp.close(ignored);
  });
  try {
    const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), use_task);
    co_await asio::async_connect(tcp, endpoints, use_task);
  } catch (const boost::system::system_error& e) {
    if (guard.passed()) ThrowConnectTimeout(where, limit);
    ThrowTransportFailure("Cannot connect to " + where, e);
  }
  tcp.set_option(Tcp::no_delay(true));
  socket = StreamSocket(std::move(tcp));
}

// The SOCKS5 CONNECT of RFC 1928 without authentication; the host name goes to the proxy unresolved.
Task<void> SocksConnect(StreamSocket& socket, const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds limit) {
  const std::string where = host + ":" + std::to_string(port);
  const std::string request = Socks5Funcs::connectRequest(host, port);
  std::array<uint8_t, 262> reply{};
  const ConnectDeadline guard(deadline, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  try {
    co_await asio::async_write(socket, asio::buffer(Socks5Funcs::kGreeting.data(), Socks5Funcs::kGreeting.size()), use_task);
    co_await asio::async_read(socket, asio::buffer(reply.data(), 2), use_task);
    Socks5Funcs::checkMethodAnswer(reply.data(), where);
    co_await asio::async_write(socket, asio::buffer(request), use_task);
    co_await asio::async_read(socket, asio::buffer(reply.data(), 5), use_task);
    const std::size_t rest = Socks5Funcs::replyRest(reply.data(), where);
    co_await asio::async_read(socket, asio::buffer(reply.data() + 5, rest), use_task);
  } catch (const boost::system::system_error& e) {
    if (guard.passed()) ThrowConnectTimeout(where + " through the SOCKS5 proxy", limit);
    ThrowTransportFailure("SOCKS5 connection to " + where + " failed", e);
  }
}

}  // namespace

std::string Socks5Funcs::connectRequest(const std::string& host, uint16_t port) {
  if (host.empty() || host.size() > 255) throw shared::SocketException("Host name '" + host + "' cannot be sent to a SOCKS5 proxy");
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  return request;
}

void Socks5Funcs::checkMethodAnswer(const uint8_t* answer, const std::string& where) {
  if (answer[0] != 5 || answer[1] != 0) throw shared::SocketException("SOCKS5 proxy refused the connection to " + where + ": no acceptable method");
}

std::size_t Socks5Funcs::replyRest(const uint8_t* head, const std::string& where) {
  if (head[0] != 5) throw shared::SocketException("SOCKS5 proxy answered the connection to " + where + " with a bad version");
  if (head[1] != 0) throw shared::SocketException("SOCKS5 proxy refused the connection to " + where + ": code " + std::to_string(head[1]));
  // The bound address: IPv4, a name of the length in the fifth byte, or IPv6; then the port.
  switch (head[3]) {
    case 1:
      return 3 + 2;
    case 3:
      return head[4] + 2u;
    case 4:
      return 15 + 2;
    default:
      throw shared::SocketException("SOCKS5 proxy answered the connection to " + where + " with a bad address");
  }
}

std::string TargetOf(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find_first_of("/?");
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  if (url.empty()) return "/";
  std::string target;
  if (url.front() == '?') target = "/";
  target.append(url);
  return target;
}

HttpClient::HttpClient(std::filesystem::path socketPath, HttpClientSettings settings)
    : socketPath_(std::move(socketPath)), settings_(std::move(settings)) {}

HttpClient::HttpClient(TcpPeer peer, std::optional<SocksProxy> proxy, HttpClientSettings settings)
    : tcpPeer_(std::move(peer)), proxy_(std::move(proxy)), settings_(std::move(settings)) {}

Task<void> HttpClient::connect(StreamSocket& socket) const {
  if (!tcpPeer_) {
    co_await ConnectUnix(socket, socketPath_);
    co_return;
  }
  const auto limit = settings_.connectTimeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!proxy_) {
    co_await ConnectTcp(socket, tcpPeer_->host, tcpPeer_->port, deadline, limit);
  } else {
    co_await ConnectTcp(socket, proxy_->host, proxy_->port, deadline, limit);
    co_await SocksConnect(socket, tcpPeer_->host, tcpPeer_->port, deadline, limit);
  }
}

std::string HttpClient::peerText() const {
  return tcpPeer_ ? tcpPeer_->host + ":" + std::to_string(tcpPeer_->port) : socketPath_.string();
}

std::string HttpClient::hostHeader() const {
  if (!tcpPeer_) return "localhost";
  const bool ipv6 = tcpPeer_->host.find(':') != std::string::npos;
  return (ipv6 ? "[" + tcpPeer_->host + "]" : tcpPeer_->host) + ":" + std::to_string(tcpPeer_->port);
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  // Idle sockets have no operation pending; closing them on the reactor keeps all socket work there.
  if (!idle.empty()) {
    auto shared = std::make_shared<std::vector<std::unique_ptr<Connection>>>(std::move(idle));
    quill::runtime::PostFromAnyThread(quill::runtime::Reactor(), [shared] { shared->clear(); });
  }
}

ClientRequest HttpClient::request(http::verb method, std::string_view url) const {
  ClientRequest request(method, TargetOf(url), 11);
  request.set(http::field::host, hostHeader());
  for (const auto& [name, value] : settings_.headers) request.set(name, value);
  return request;
}

std::unique_ptr<HttpClient::Connection> HttpClient::takeIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void HttpClient::putIdle(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

Task<ClientResponse> HttpClient::send(ClientRequest request) {
  if (request.find(http::field::host) == request.end()) request.set(http::field::host, hostHeader());
  request.prepare_payload();
  // Sockets are only touched on the reactor thread.
  auto onReactor = quill::runtime::WithContext(Context(shared::ReactorDispatcher()),
                                               [this, &request]() -> Task<ClientResponse> { co_return co_await sendOnReactor(request); });
  ClientResponse response = co_await onReactor;
  co_return response;
}

Task<ClientResponse> HttpClient::sendOnReactor(ClientRequest& request) {
  for (int attempt = 0;; ++attempt) {
    auto connection = takeIdle();
    const bool reused = connection != nullptr;
    if (!connection) {
      connection = std::make_unique<Connection>();
      co_await connect(connection->socket);
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (request.method() == http::verb::head) parser.skip(true);
    bool stale = false;
    try {
      auto& socket = connection->socket;
      co_await shared::AwaitOn<void(boost::system::error_code, size_t)>(socket, [&](auto handler) { http::async_write(socket, request, std::move(handler)); });
      co_await shared::AwaitOn<void(boost::system::error_code, size_t)>(socket, [&](auto handler) {
        http::async_read(socket, connection->buffer, parser, std::move(handler));
      });
    } catch (const boost::system::system_error& e) {
      // A kept-alive connection that the peer closed while it was idle: try once on a new one.
      stale = reused && attempt == 0 && !parser.got_some();
      if (!stale) ThrowTransportFailure("Request to " + peerText() + " failed", e);
    }
    if (stale) continue;
    ClientResponse response = parser.release();
    if (response.keep_alive()) putIdle(std::move(connection));
    co_return response;
  }
}

Task<std::unique_ptr<shared::WsConnection>> HttpClient::webSocket(std::string url) {
  auto onReactor = quill::runtime::WithContext(
      Context(shared::ReactorDispatcher()), [this, &url]() -> Task<std::unique_ptr<shared::WsConnection>> {
        StreamSocket socket(quill::runtime::Reactor());
        co_await connect(socket);
        auto connection = std::make_unique<shared::WsConnection>(std::move(socket),
                                                                 shared::WsTimings{settings_.pingPeriod, settings_.pongTimeout});
        auto headers = settings_.headers;
        connection->stream().set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
        websocket::response_type answer;
        try {
          auto& stream = connection->stream();
          const std::string target = TargetOf(url);
          const std::string host = hostHeader();
          co_await shared::AwaitOn<void(boost::system::error_code)>(stream, [&](auto handler) { stream.async_handshake(answer, host, target, std::move(handler)); });
        } catch (const boost::system::system_error& e) {
          // An answer that is no upgrade (the WebSocket layer's own errors), as opposed to a transport failure.
          if (e.code().category() == make_error_code(websocket::error::upgrade_declined).category()) {
            throw WebSocketHandshakeException("WebSocket upgrade to " + url + " refused with status " + std::to_string(answer.result_int()),
                                              answer.result_int(), std::current_exception());
          }
          ThrowTransportFailure("WebSocket handshake with " + url + " failed", e);
        }
        co_return connection;
      });
  auto connection = co_await onReactor;
  co_return connection;
}

}  // namespace app::daemon::endpoints::runtime::client
