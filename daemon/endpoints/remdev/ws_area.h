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

#include "daemon/endpoints/remdev/ws_sockets.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/session_messages.h"
#include "daemon/remdev/session/session_manager.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/task.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::remDev::server {

class DaemonAgentClientProvider;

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

class DaemonRemDevWsApiServerImpl final : public DaemonRemDevWsApiServer {
 public:
  using FrontendDownloader = app::daemon::products::larkspur::remDev::vrzc::downloader::FrontendDownloader;

  // `context`: where every operation runs its work (its job element is not used). None may be absent.
  DaemonRemDevWsApiServerImpl(quill::runtime::Context context, std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                              std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                              std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                              std::shared_ptr<const FrontendDownloader> frontendDownloader,
                              std::shared_ptr<session::RemDevSessionManager> sessionManager);

  Task clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo, Channel<ws::ClientToDaemonMessage> incoming,
                        Channel<ws::DaemonToClientMessage> outgoing) override;
  Task prepareAndLaunchIde(std::optional<bool> reportDeploymentKey, Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                           Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) override;
  Task deploymentStatus(std::string connectionHandle, std::string toolId, Channel<ws::BackendDeploymentEvent> outgoing) override;
  Task deploymentStatusEvents(std::string deploymentId, Channel<ws::BackendDeploymentEvent> outgoing) override;
  Task deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts, Channel<ws::DeploymentControlCommand> incoming,
                         Channel<ws::DeploymentControlEvent> outgoing) override;
  Task internalFrontendDownload(std::string buildNumber, Channel<ws::InternalFrontendDownloadEvent> outgoing) override;
  Task agentDeploymentStatus(std::string connectionHandle, Channel<ws::AgentDeploymentEvent> outgoing) override;
  Task collectRemoteLogs(std::string connectionHandle, Channel<ws::RemoteLogCollectionEvent> outgoing) override;
  Task collectRemoteLogsForWorkspace(std::string workspaceId, Channel<ws::RemoteLogCollectionEvent> outgoing) override;
  Task openProjects(Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing) override;

 private:
  quill::runtime::Context context_;
  std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry_;
  std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry_;
  std::shared_ptr<DaemonAgentClientProvider> agentClientProvider_;
  std::shared_ptr<const FrontendDownloader> frontendDownloader_;
  std::shared_ptr<session::RemDevSessionManager> sessionManager_;
  RemDevSessionSockets sessionSockets_;
};

struct DaemonRemDevWsApiServerFuncs {
  static void installDaemonRemDevWsApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonRemDevWsApiServer> api);
};

}  // namespace app::daemon::endpoints::remDev::server
