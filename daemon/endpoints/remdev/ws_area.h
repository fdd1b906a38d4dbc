#pragma once
// The /rem-dev WebSocket area: ten routes through which IDEs and the thin client follow and drive
// remote-development deployments. Each route reads its parameters (path and query) and hands the
// socket's channels to one operation of the area's server object; the operations check handles and ids.
//
//   two-way   /rem-dev/client-connection/{clientSessionId}?reportDeploymentInfo=
//   two-way   /rem-dev/prepare-and-launch-ide?reportDeploymentKey=
//   outgoing  /rem-dev/deployment-status/{connectionHandle}/{toolId}
//   outgoing  /rem-dev/deployment/{deploymentId}/status-events
//   two-way   /rem-dev/deployment/{deploymentId}/control?receiveSshPrompts=
//   outgoing  /rem-dev/internal/frontend-download/{buildNumber}
//   outgoing  /rem-dev/agent-deployment-status/{connectionHandle}
//   outgoing  /rem-dev/collect-remote-logs/{connectionHandle}
//   outgoing  /rem-dev/collect-remote-logs-for-workspace/{workspaceId}
//   outgoing  /rem-dev/open-projects

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/session_messages.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/task.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::remDev::server {

class DaemonRemDevWsApiServer {
 public:
  template <class T>
  using Channel = quill::runtime::Channel<T>;
  using Task = quill::runtime::Task<void>;

  virtual ~DaemonRemDevWsApiServer() = default;
  virtual Task clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo,
                                Channel<ws::ClientToDaemonMessage> incoming, Channel<ws::DaemonToClientMessage> outgoing) = 0;
  virtual Task prepareAndLaunchIde(std::optional<bool> reportDeploymentKey, Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                                   Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) = 0;
  virtual Task deploymentStatus(std::string connectionHandle, std::string toolId, Channel<ws::BackendDeploymentEvent> outgoing) = 0;
  virtual Task deploymentStatusEvents(std::string deploymentId, Channel<ws::BackendDeploymentEvent> outgoing) = 0;
  virtual Task deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts,
                                 Channel<ws::DeploymentControlCommand> incoming, Channel<ws::DeploymentControlEvent> outgoing) = 0;
  virtual Task internalFrontendDownload(std::string buildNumber, Channel<ws::InternalFrontendDownloadEvent> outgoing) = 0;
  virtual Task agentDeploymentStatus(std::string connectionHandle, Channel<ws::AgentDeploymentEvent> outgoing) = 0;
  virtual Task collectRemoteLogs(std::string connectionHandle, Channel<ws::RemoteLogCollectionEvent> outgoing) = 0;
  virtual Task collectRemoteLogsForWorkspace(std::string workspaceId, Channel<ws::RemoteLogCollectionEvent> outgoing) = 0;
  virtual Task openProjects(Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing) = 0;
};

struct DaemonRemDevWsApiServerFuncs {
  static void installDaemonRemDevWsApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonRemDevWsApiServer> api);
};

}  // namespace app::daemon::endpoints::remDev::server
