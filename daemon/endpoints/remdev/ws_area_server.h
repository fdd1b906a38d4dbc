#pragma once
// The service behind the /rem-dev WebSocket area: each operation runs in the area's context and hands
// the socket's channels to the session sockets, the session manager's streams, the frontend download
// or the remote log collection.

#include "daemon/endpoints/remdev/ws_area.h"
#include "daemon/endpoints/remdev/ws_sockets.h"
#include "daemon/remdev/session/session_manager.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "kernel/runtime/context.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh

namespace app::daemon::endpoints::remDev::server {

class DaemonAgentClientProvider;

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

}  // namespace app::daemon::endpoints::remDev::server
