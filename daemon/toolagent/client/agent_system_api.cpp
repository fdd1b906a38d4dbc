#include "daemon/toolagent/client/agent_system_api.h"

#include "daemon/endpoints/runtime/client/extensions.h"

namespace app::daemon::agent::endpoints::system::client {

namespace runtime = app::daemon::endpoints::runtime;
using app::daemon::agent::client::AgentHttpClient;
using runtime::client::ClientResponse;
using runtime::client::ExtensionsFuncs;
using runtime::client::http::verb;

namespace {

// One exchange: the request (with the JSON body of `body` when given), the status check, the answer.
template <class Answer, class Body>
Task<Answer> Exchange(AgentClient& client, verb method, std::string path, std::optional<Body> body) {
  std::function<Task<Answer>(AgentHttpClient&)> attempt = [method, path, body](AgentHttpClient& http) -> Task<Answer> {
    auto call = [&]() -> Task<Answer> {
      auto request = http.request(method, path);
      if (body) ExtensionsFuncs::setJsonBody(request, *body);
      const ClientResponse answer = co_await http.send(std::move(request));
      ExtensionsFuncs::throwOnError(answer);
      if constexpr (std::is_same_v<Answer, runtime::shared::Nothing>) {
        co_return runtime::shared::Nothing{};
      } else {
        co_return ExtensionsFuncs::jsonBody<Answer>(answer);
      }
    };
    co_return co_await ExtensionsFuncs::handleExceptions(call);
  };
  co_return co_await client.executeRequest(attempt);
}

template <class Answer>
Task<Answer> Get(AgentClient& client, std::string path) {
  return Exchange<Answer, runtime::shared::Nothing>(client, verb::get, std::move(path), std::nullopt);
}

template <class Answer, class Body>
Task<Answer> Post(AgentClient& client, std::string path, Body body) {
  return Exchange<Answer, Body>(client, verb::post, std::move(path), std::optional<Body>(std::move(body)));
}

}  // namespace

Task<records::StatusResponse> AgentSystemApi::status() { return Get<records::StatusResponse>(*client_, "/status"); }
Task<records::InstalledToolsResponse> AgentSystemApi::listTools() { return Get<records::InstalledToolsResponse>(*client_, "/tools"); }
Task<records::StartToolOperationResponse> AgentSystemApi::startToolInstall(records::StartToolInstallRequest request) {
  return Post<records::StartToolOperationResponse>(*client_, "/tools/install", std::move(request));
}
Task<records::StartToolOperationResponse> AgentSystemApi::startToolInstallFromArchive(records::StartToolInstallFromArchiveRequest request) {
  return Post<records::StartToolOperationResponse>(*client_, "/tools/archive/install", std::move(request));
}
Task<records::StartToolOperationResponse> AgentSystemApi::startToolUpdate(records::StartToolUpdateRequest request) {
  return Post<records::StartToolOperationResponse>(*client_, "/tools/update", std::move(request));
}
Task<records::LaunchToolResponse> AgentSystemApi::launchTool(records::LaunchToolRequest request) {
  return Post<records::LaunchToolResponse>(*client_, "/tools/launch", std::move(request));
}
Task<records::StopToolResponse> AgentSystemApi::stopTool(records::StopToolRequest request) {
  return Post<records::StopToolResponse>(*client_, "/tools/stop", std::move(request));
}
Task<records::DeleteTemporaryToolArchiveResponse> AgentSystemApi::deleteTemporaryToolArchive(
    records::DeleteTemporaryToolArchiveRequest request) {
  return Post<records::DeleteTemporaryToolArchiveResponse>(*client_, "/tools/archive/cleanup", std::move(request));
}
Task<records::ImagesResponse> AgentSystemApi::queryImages(records::ImagesRequest request) {
  return Post<records::ImagesResponse>(*client_, "/data/images/query", std::move(request));
}
Task<void> AgentSystemApi::updateSettings(records::UpdateSettingsRequest request) {
  co_await Post<runtime::shared::Nothing>(*client_, "/updateSettings", std::move(request));
}

}  // namespace app::daemon::agent::endpoints::system::client
