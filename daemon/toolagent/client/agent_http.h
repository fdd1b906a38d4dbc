#pragma once
// The HTTP client of one agent connection: plain HTTP to the agent's REST endpoint, through the
// connection's SOCKS5 proxy when it has one, with the bearer token on every request and WebSocket
// upgrade; and the GET /status probe.

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/toolagent/client/agent_model.h"
#include "daemon/toolagent/records/tool_records.h"

#include <memory>
#include <optional>

namespace app::daemon::agent::client {

namespace runtime = app::daemon::endpoints::runtime;
using quill::runtime::Task;

// The agent answered the upgrade of /system/connection with 404: an older agent without it.
class UnsupportedAgentSystemConnectionException : public quill::util::IOException {
 public:
  UnsupportedAgentSystemConnectionException() : IOException(std::nullopt, nullptr) {}
};

class AgentHttpClient {
 public:
  // `logger` takes one trace line per request and per answer (method, path, status; no headers).
  AgentHttpClient(runtime::client::TcpPeer peer, std::optional<SocksProxy> proxy, runtime::client::HttpClientSettings settings,
                  std::shared_ptr<app::logger::Logger> logger = nullptr)
      : http_(std::move(peer), std::move(proxy), std::move(settings)), logger_(std::move(logger)) {}

  runtime::client::ClientRequest request(runtime::client::http::verb method, std::string_view path) const {
    return http_.request(method, path);
  }
  // Sends a REST request and reads its answer within the request time-out (httpClientTimeout unless
  // set otherwise); a late answer fails as an IOException "Request timeout has expired ...".
  Task<runtime::client::ClientResponse> send(runtime::client::ClientRequest request);
  void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }
  // A 404 answer to the upgrade of /system/connection fails as UnsupportedAgentSystemConnectionException.
  Task<std::unique_ptr<runtime::shared::WsConnection>> webSocket(std::string path);
  void close() { http_.close(); }

  runtime::client::HttpClient& http() { return http_; }

 private:
  runtime::client::HttpClient http_;
  std::shared_ptr<app::logger::Logger> logger_;
  std::chrono::milliseconds requestTimeout_{AgentClientConsts::httpClientTimeout};
};

class DefaultAgentTransportFactory {
 public:
  explicit DefaultAgentTransportFactory(std::shared_ptr<app::logger::Logger> logger) : logger_(std::move(logger)) {}

  // The token goes only through the SOCKS proxy or to a loopback host: a connection that would send
  // it over the network in the clear fails with a FatalDeploymentFailure naming the host.
  std::shared_ptr<AgentHttpClient> createHttpClient(const AgentConnection& connectionDetails) const;

 private:
  std::shared_ptr<app::logger::Logger> logger_;
};

struct AgentHttpClientFuncs {
  // The agent's status, or nothing (with a warning) when it answers with an error status.
  static Task<std::optional<app::daemon::toolagent::records::StatusResponse>> status(AgentHttpClient& client,
                                                                                   app::logger::Logger& logger);
  // Whether the bearer token may travel to `connection`'s REST host.
  static bool mayCarryToken(const AgentConnection& connection);
};

bool IsLoopbackHost(const std::string& host);

}  // namespace app::daemon::agent::client
