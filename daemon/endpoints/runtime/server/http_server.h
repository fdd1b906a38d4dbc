#pragma once
// The local API's HTTP/1.1 server on a Unix-domain socket: routing with path parameters, plugins that
// see every call before routing, status pages for failures that leave a route, WebSocket routes.
//
//   Routing routing;
//   routing.route(http::verb::get, "/test/echo-path/{value}", [](Call& call) -> Task<void> {
//     JsonFuncs::respondJson(call, http::status::ok, RequiredParameterFuncs::requiredParameter(call, "value"));
//     co_return;
//   });
//   HttpServer server(socketPath, routing);
//   std::function<void()> started = [] { /* listening */ };
//   co_await server.run(std::move(started));          // until cancelled

#include "daemon/endpoints/runtime/server/call.h"
#include "kernel/runtime/task.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::endpoints::runtime::shared {
class WsConnection;
}

namespace app::daemon::endpoints::runtime::server {

using quill::runtime::Task;

using RestHandler = std::function<Task<void>(Call&)>;
// Runs one accepted WebSocket connection; the server closes it with 1000 when this returns.
using WebSocketHandler = std::function<Task<void>(Call&, shared::WsConnection&)>;
// Sees every call first, WebSocket upgrades included; a failure is answered by the status pages.
using Plugin = std::function<void(Call&)>;

class Routing {
 public:
  // Installing the same method and path again keeps the first handler (the daemon installs some
  // areas twice).
  void route(http::verb method, std::string_view path, RestHandler handler);
  void webSocket(std::string_view path, WebSocketHandler handler);
  void install(Plugin plugin) { plugins_.push_back(std::move(plugin)); }

  struct Match {
    const RestHandler* rest = nullptr;
    const WebSocketHandler* webSocket = nullptr;
    Parameters parameters;
  };
  // Literal segments win over parameters: the route with the fewest parameters is taken, the first
  // installed among equals. Only the taken route's parameters are decoded.
  std::optional<Match> find(http::verb method, std::string_view path, bool upgrade) const;
  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  struct Entry {
    std::optional<http::verb> method;  // none: a WebSocket route
    std::vector<std::string> segments;
    RestHandler rest;
    WebSocketHandler webSocket;
  };
  void add(Entry entry);
  std::vector<Entry> entries_;
  // The entries (by index) whose first segment is literal, by that segment; the others (a parameter
  // first, or no segment at all) are in `openFirst_`.
  std::map<std::string, std::vector<std::size_t>, std::less<>> byFirstSegment_;
  std::vector<std::size_t> openFirst_;
  std::vector<Plugin> plugins_;
};

struct WebSocketSettings {
  std::chrono::milliseconds pingPeriod{5000};
  std::chrono::milliseconds pongTimeout{15000};
};

class HttpServer {
 public:
  HttpServer(std::filesystem::path socketPath, const Routing& routing, WebSocketSettings settings = {});

  // Creates the socket owner-only, calls `started` once listening, and serves until cancelled; each
  // connection runs in a task of its own. The socket file is removed at the end.
  // A route runs in its connection's task: on the connection's thread until it first suspends, then on
  // the default pool; a client that goes away meanwhile cancels it. Tasks a route starts belong in a
  // CoroutineScope of its own, so that the call waits for them.
  Task<void> run(std::function<void()> started = {});
  // From any thread: no further connection is accepted, and run() returns once the connections it
  // serves have ended by themselves (the caller cancels them when it will not wait longer).
  void stopAccepting();

  // The connection reactor threads running: one starts only when every running one serves a connection,
  // up to a limit set by the CPUs; an idle one ends after a while, except the last.
  static std::size_t ReactorThreads();

 private:
  struct Connection;
  Task<void> listen(std::function<void()> started);
  Task<void> serve(std::shared_ptr<Connection> connection);
  Task<void> serveWebSocket(boost::asio::local::stream_protocol::socket socket, Call& call, const WebSocketHandler& handler);
  Task<bool> handleRest(Connection& connection, Call& call, const Routing::Match& match);
  static void startWatching(Connection& connection, const std::string& path) noexcept;

  std::filesystem::path socketPath_;
  const Routing& routing_;
  WebSocketSettings settings_;
  // Touched on the reactor thread only; shared with a stop request that may run after the server.
  struct Accepting {
    bool stopping = false;
    boost::asio::local::stream_protocol::acceptor* acceptor = nullptr;
  };
  std::shared_ptr<Accepting> accepting_ = std::make_shared<Accepting>();
};

}  // namespace app::daemon::endpoints::runtime::server
