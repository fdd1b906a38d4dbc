#include "daemon/toolagent/client/agent_http.h"

#include "daemon/endpoints/runtime/client/extensions.h"

#include <boost/asio/ip/address.hpp>

namespace app::daemon::agent::client {

using runtime::client::ClientResponse;
using runtime::client::ExtensionsFuncs;
using runtime::client::http::verb;

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code invalid;
  if (const auto v4 = boost::asio::ip::make_address_v4(host, invalid); !invalid) return v4.is_loopback();
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.find('%') != std::string::npos) return false;  // a scoped address names an interface's link
  const auto v6 = boost::asio::ip::make_address_v6(bare, invalid);
  return !invalid && v6.is_loopback();
}

bool AgentHttpClientFuncs::mayCarryToken(const AgentConnection& connection) {
  return !connection.authToken || connection.proxy || IsLoopbackHost(connection.rest.host);
}

std::shared_ptr<AgentHttpClient> DefaultAgentTransportFactory::createHttpClient(const AgentConnection& connectionDetails) const {
  if (!AgentHttpClientFuncs::mayCarryToken(connectionDetails)) {
    throw FatalDeploymentFailure("Refusing to send the agent's token to " + connectionDetails.rest.host +
                                 " in the clear: it is no loopback host and no SOCKS proxy carries the connection");
  }
  if (connectionDetails.rest.port <= 0 || connectionDetails.rest.port > 65535) {
    throw FatalDeploymentFailure("Agent endpoint port " + std::to_string(connectionDetails.rest.port) + " is out of range");
  }
  runtime::client::HttpClientSettings settings;
  settings.pingPeriod = std::chrono::milliseconds(5000);
  if (connectionDetails.authToken) settings.headers.emplace_back("Authorization", "Bearer " + connectionDetails.authToken->value);
  return std::make_shared<AgentHttpClient>(
      runtime::client::TcpPeer{connectionDetails.rest.host, static_cast<uint16_t>(connectionDetails.rest.port)}, connectionDetails.proxy,
      std::move(settings), logger_ ? app::logger::tag(logger_, "Service HttpClient") : nullptr);
}

Task<ClientResponse> AgentHttpClient::send(runtime::client::ClientRequest request) {
  const std::string path(request.target());
  if (logger_) logger_->trace(std::string(request.method_string()) + " " + path);
  auto exchange = [this, &request]() -> Task<ClientResponse> { co_return co_await http_.send(std::move(request)); };
  std::optional<ClientResponse> answered = co_await quill::runtime::WithTimeoutOrNull(requestTimeout_, exchange);
  if (!answered) {
    throw quill::util::IOException("Request timeout has expired [path=" + path + ", request_timeout=" + std::to_string(requestTimeout_.count()) +
                                   " ms]");
  }
  ClientResponse response = std::move(*answered);
  if (logger_) logger_->trace(std::string("Answer ") + std::to_string(response.result_int()) + " to " + path);
  co_return response;
}

Task<std::unique_ptr<runtime::shared::WsConnection>> AgentHttpClient::webSocket(std::string path) {
  std::optional<std::unique_ptr<runtime::shared::WsConnection>> connection;
  bool unsupported = false;
  try {
    connection = co_await http_.webSocket(path);
  } catch (const runtime::client::WebSocketHandshakeException& e) {
    const std::string target = runtime::client::TargetOf(path);
    const std::string pathOnly = target.substr(0, target.find('?'));
    unsupported = e.status() == 404 && pathOnly == AgentClientConsts::AGENT_SYSTEM_CONNECTION_ENDPOINT;
    if (!unsupported) throw;
  }
  if (unsupported) throw UnsupportedAgentSystemConnectionException();
  co_return std::move(*connection);
}

Task<std::optional<app::daemon::toolagent::records::StatusResponse>> AgentHttpClientFuncs::status(AgentHttpClient& client,
                                                                                              app::logger::Logger& logger) {
  auto request = client.request(verb::get, "/status");
  const ClientResponse answer = co_await client.send(std::move(request));
  if (answer.result_int() >= 200 && answer.result_int() < 300) {
    co_return ExtensionsFuncs::jsonBody<app::daemon::toolagent::records::StatusResponse>(answer);
  }
  logger.warn("GET /status failed with " + std::to_string(answer.result_int()) + " " + std::string(answer.reason()) + ": " +
              ExtensionsFuncs::bodyText(answer));
  co_return std::nullopt;
}

}  // namespace app::daemon::agent::client
