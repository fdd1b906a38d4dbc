#pragma once
// HTTP/1.1 and WebSocket client of a peer on a Unix-domain socket, or on a TCP port, reached directly
// or through a SOCKS5 proxy that is given the peer's host name unresolved.
//
//   HttpClient client(socketPath);                       // or HttpClient(TcpPeer{"host", 8080}, proxy)
//   auto request = client.request(http::verb::post, "http://localhost/internal/shutdown");
//   ExtensionsFuncs::setJsonBody(request, body);
//   ClientResponse answer = co_await client.send(std::move(request));
//
// Connections are kept alive and reused, one request at a time each. A URL's scheme and authority
// only name the peer: the request goes to the socket, with the URL's path and query as its target.

#include "daemon/endpoints/runtime/client/extensions.h"
#include "daemon/endpoints/runtime/client/socks_proxy.h"
#include "daemon/endpoints/runtime/shared/ws_connection.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::daemon::endpoints::runtime::client {

using quill::runtime::Task;

// The peer answered the WebSocket upgrade with something other than 101; not a connection error.
class WebSocketHandshakeException : public shared::IOException {
 public:
  WebSocketHandshakeException(std::string message, int status, std::exception_ptr cause)
      : IOException(std::move(message), std::move(cause)), status_(status) {}
  // The answer's status; 0 when none was read.
  int status() const { return status_; }

 private:
  int status_;
};

struct TcpPeer {
  std::string host;
  uint16_t port = 0;
};

struct HttpClientSettings {
  // Added to every request and every WebSocket handshake.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds pingPeriod{5000};
  std::chrono::milliseconds pongTimeout{15000};
  // A TCP connection, with the SOCKS5 CONNECT when there is a proxy, is made within this or fails as
  // a socket failure; the kernel alone would wait out its SYN retries, a minute and more.
  std::chrono::milliseconds connectTimeout{5000};
};

class HttpClient {
 public:
  explicit HttpClient(std::filesystem::path socketPath, HttpClientSettings settings = {});
  // A TCP peer; with a proxy, every connection is a SOCKS5 CONNECT to the peer's host name.
  HttpClient(TcpPeer peer, std::optional<SocksProxy> proxy, HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A request of `method` for the URL's target, with the client's headers.
  ClientRequest request(http::verb method, std::string_view url) const;

  // Sends the request and reads the whole answer. A connection failure is a SocketException whose
  // cause is the transport's error; a kept-alive connection that the peer has closed meanwhile is
  // replaced once. Cancelling the call drops its connection.
  Task<ClientResponse> send(ClientRequest request);

  // Opens a WebSocket connection to the URL's target (GET with the upgrade); a refused upgrade is a
  // WebSocketHandshakeException.
  Task<std::unique_ptr<shared::WsConnection>> webSocket(std::string url);

  // Closes the idle connections.
  void close();

  const std::filesystem::path& socketPath() const { return socketPath_; }
  const std::optional<TcpPeer>& tcpPeer() const { return tcpPeer_; }
  const std::optional<SocksProxy>& proxy() const { return proxy_; }
  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Connection;
  Task<ClientResponse> sendOnReactor(ClientRequest& request);
  Task<void> connect(shared::StreamSocket& socket) const;
  std::string peerText() const;
  std::string hostHeader() const;
  std::unique_ptr<Connection> takeIdle();
  void putIdle(std::unique_ptr<Connection> connection);

  std::filesystem::path socketPath_;
  std::optional<TcpPeer> tcpPeer_;
  std::optional<SocksProxy> proxy_;
  HttpClientSettings settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// The SOCKS5 exchange without authentication (RFC 1928), for any socket that speaks it.
struct Socks5Funcs {
  static constexpr std::string_view kGreeting{"\x05\x01\x00", 3};
  // CONNECT to the host name, unresolved; fails with a SocketException for a name of over 255 bytes.
  static std::string connectRequest(const std::string& host, uint16_t port);
  // After the greeting's 2-byte answer: a failure unless it accepts "no authentication".
  static void checkMethodAnswer(const uint8_t* answer, const std::string& where);
  // The bytes left of a CONNECT reply after its first 5; fails on a refusal or a bad reply.
  static std::size_t replyRest(const uint8_t* head, const std::string& where);
};

// "/path?query" of a URL ("http://host/path?query", "ws://host/path" or a target already); "/" for none.
std::string TargetOf(std::string_view url);

}  // namespace app::daemon::endpoints::runtime::client
