#include "daemon/endpoints/runtime/client/http_client.h"

#include "daemon/endpoints/runtime/shared/await_on.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"

#include <boost/asio/local/stream_protocol.hpp>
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
using shared::UnixSocket;

struct HttpClient::Connection {
  Connection() : socket(quill::runtime::Reactor()) {}
  UnixSocket socket;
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

Task<void> Connect(UnixSocket& socket, const std::filesystem::path& path) {
  const asio::local::stream_protocol::endpoint endpoint(path.string());
  try {
    co_await socket.async_connect(endpoint, use_task);
  } catch (const boost::system::system_error& e) {
    ThrowTransportFailure("Cannot connect to " + path.string(), e);
  }
}

}  // namespace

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
    asio::post(quill::runtime::Reactor(), [shared] { shared->clear(); });
  }
}

ClientRequest HttpClient::request(http::verb method, std::string_view url) const {
  ClientRequest request(method, TargetOf(url), 11);
  request.set(http::field::host, "localhost");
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
  if (request.find(http::field::host) == request.end()) request.set(http::field::host, "localhost");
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
      co_await Connect(connection->socket, socketPath_);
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
      if (!stale) ThrowTransportFailure("Request to " + socketPath_.string() + " failed", e);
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
        UnixSocket socket(quill::runtime::Reactor());
        co_await Connect(socket, socketPath_);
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
          co_await shared::AwaitOn<void(boost::system::error_code)>(stream, [&](auto handler) { stream.async_handshake(answer, "localhost", target, std::move(handler)); });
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
