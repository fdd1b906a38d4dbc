#include "daemon/toolagent/client/agent_ws_api.h"

#include "applib/uri/uri.h"
#include "daemon/endpoints/runtime/client/ws_funcs.h"

namespace app::daemon::agent::endpoints::system::client {

using app::daemon::agent::client::AgentHttpClient;
using runtime::client::WsFuncs;

namespace {
template <class In>
Task<void> ReceiveOnly(AgentClient& client, std::string route, StreamHandler<In> handler) {
  std::function<Task<void>(AgentHttpClient&)> block = [route, handler](AgentHttpClient& http) -> Task<void> {
    co_await WsFuncs::clientWebSocketIn(http.http(), route, runtime::shared::InSerializers<In>(), handler);
  };
  co_await client.executeWebSocket(block);
}
}  // namespace

std::string EncodePathSegment(std::string_view text) {
  return app::uri::percentEncode(text, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

Task<void> AgentSystemWsApi::getToolStatus(std::string toolId, StreamHandler<records::ToolStatus> handler) {
  return ReceiveOnly(*client_, "/system/get-tool-status/" + EncodePathSegment(toolId), std::move(handler));
}
Task<void> AgentSystemWsApi::toolOperationStatus(std::string channelId, StreamHandler<records::ToolOperationEvent> handler) {
  return ReceiveOnly(*client_, "/system/tool-operation/" + EncodePathSegment(channelId) + "/status", std::move(handler));
}
Task<void> AgentSystemWsApi::waitForIdle(std::string toolId, StreamHandler<std::vector<records::ToolState>> handler) {
  return ReceiveOnly(*client_, "/system/wait-for-idle/" + EncodePathSegment(toolId), std::move(handler));
}
Task<void> AgentSystemWsApi::projects(StreamHandler<std::vector<records::Project>> handler) {
  return ReceiveOnly(*client_, "/system/projects", std::move(handler));
}
Task<void> AgentSystemWsApi::logs(StreamHandler<records::LogArchiveChunk> handler) {
  return ReceiveOnly(*client_, "/system/logs", std::move(handler));
}

}  // namespace app::daemon::agent::endpoints::system::client

namespace app::daemon::agent::endpoints::authn::client {

Task<void> AgentAuthnWsApi::credentials(Handler handler) {
  std::function<Task<void>(app::daemon::agent::client::AgentHttpClient&)> block =
      [handler](app::daemon::agent::client::AgentHttpClient& http) -> Task<void> {
    co_await app::daemon::endpoints::runtime::client::WsFuncs::clientWebSocketInOut(
        http.http(), "/authn/credentials",
        app::daemon::endpoints::runtime::shared::InOutSerializers<ws::TokenRefreshRequest, ws::AgentAuthState>(), handler);
  };
  co_await client_->executeWebSocket(block);
}

}  // namespace app::daemon::agent::endpoints::authn::client
