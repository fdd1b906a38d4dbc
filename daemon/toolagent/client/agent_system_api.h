#pragma once
// The tool agent's REST API, one exchange per call through the client's request runner. An error
// status is a DaemonRequestException with the status and the body text; every other failure but a
// cancellation and the runner's own is one without status, caused by that failure.

#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/records/tool_records.h"

namespace app::daemon::agent::endpoints::system::client {

namespace records = app::daemon::toolagent::records;
using app::daemon::agent::client::AgentClient;
using quill::runtime::Task;

class AgentSystemApi {
 public:
  explicit AgentSystemApi(AgentClient& client) : client_(&client) {}

  Task<records::StatusResponse> status();
  Task<records::InstalledToolsResponse> listTools();
  Task<records::StartToolOperationResponse> startToolInstall(records::StartToolInstallRequest request);
  Task<records::StartToolOperationResponse> startToolInstallFromArchive(records::StartToolInstallFromArchiveRequest request);
  Task<records::StartToolOperationResponse> startToolUpdate(records::StartToolUpdateRequest request);
  Task<records::LaunchToolResponse> launchTool(records::LaunchToolRequest request);
  Task<records::StopToolResponse> stopTool(records::StopToolRequest request);
  Task<records::DeleteTemporaryToolArchiveResponse> deleteTemporaryToolArchive(records::DeleteTemporaryToolArchiveRequest request);
  Task<records::ImagesResponse> queryImages(records::ImagesRequest request);
  Task<void> updateSettings(records::UpdateSettingsRequest request);

 private:
  AgentClient* client_;
};

inline AgentSystemApi agentSystemApi(AgentClient& client) { return AgentSystemApi(client); }

}  // namespace app::daemon::agent::endpoints::system::client
