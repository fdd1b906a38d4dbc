#include "daemon/endpoints/remdev/ws_area_server.h"

#include "daemon/endpoints/remdev/frontend_download.h"
#include "daemon/endpoints/remdev/remote_logs.h"
#include "daemon/endpoints/remdev/ws_streams.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
using Task = DaemonRemDevWsApiServer::Task;

DaemonRemDevWsApiServerImpl::DaemonRemDevWsApiServerImpl(rt::Context context, std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                                         std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                                         std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                                                         std::shared_ptr<const FrontendDownloader> frontendDownloader,
                                                         std::shared_ptr<session::RemDevSessionManager> sessionManager)
    : context_(context.Minus(&rt::Job::kKey)),
      sshConnectionRegistry_(std::move(sshConnectionRegistry)),
      promptHandlerRegistry_(std::move(promptHandlerRegistry)),
      agentClientProvider_(std::move(agentClientProvider)),
      frontendDownloader_(std::move(frontendDownloader)),
      sessionManager_(std::move(sessionManager)),
      sessionSockets_(RemDevSessionSockets::Parts{sessionManager_, sshConnectionRegistry_, promptHandlerRegistry_, {}}) {
  if (!sshConnectionRegistry_ || !promptHandlerRegistry_ || !agentClientProvider_ || !frontendDownloader_ || !sessionManager_) {
    throw quill::util::IllegalArgumentException("The remote development WebSocket area needs all of its services");
  }
}

Task DaemonRemDevWsApiServerImpl::clientConnection(std::string clientSessionId, std::optional<bool> reportDeploymentInfo,
                                                   Channel<ws::ClientToDaemonMessage> incoming, Channel<ws::DaemonToClientMessage> outgoing) {
  auto hold = [this, &clientSessionId, reportDeploymentInfo, &incoming, &outgoing]() -> rt::Task<void> {
    co_await sessionSockets_.clientConnection(clientSessionId, reportDeploymentInfo, incoming, outgoing);
  };
  co_await rt::WithContext(context_, hold);
}

Task DaemonRemDevWsApiServerImpl::prepareAndLaunchIde(std::optional<bool> reportDeploymentKey, Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                                                      Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) {
  auto run = [this, reportDeploymentKey, &incoming, &outgoing]() -> rt::Task<void> {
    co_await sessionSockets_.prepareAndLaunchIde(reportDeploymentKey, incoming, outgoing);
  };
  co_await rt::WithContext(context_, run);
}

Task DaemonRemDevWsApiServerImpl::deploymentControl(std::string deploymentId, std::optional<bool> receiveSshPrompts,
                                                    Channel<ws::DeploymentControlCommand> incoming, Channel<ws::DeploymentControlEvent> outgoing) {
  auto control = [this, &deploymentId, receiveSshPrompts, &incoming, &outgoing]() -> rt::Task<void> {
    co_await sessionSockets_.deploymentControl(deploymentId, receiveSshPrompts, incoming, outgoing);
  };
  co_await rt::WithContext(context_, control);
}

Task DaemonRemDevWsApiServerImpl::deploymentStatus(std::string connectionHandle, std::string toolId, Channel<ws::BackendDeploymentEvent> outgoing) {
  auto send = [this, &connectionHandle, &toolId, &outgoing]() -> rt::Task<void> {
    co_await RemDevStreamFuncs::sendDeploymentEvents(sessionManager_->legacyStatus(connectionHandle, toolId), outgoing);
  };
  co_await rt::WithContext(context_, send);
}

Task DaemonRemDevWsApiServerImpl::deploymentStatusEvents(std::string deploymentId, Channel<ws::BackendDeploymentEvent> outgoing) {
  auto send = [this, &deploymentId, &outgoing]() -> rt::Task<void> {
    co_await RemDevStreamFuncs::sendDeploymentEvents(sessionManager_->status(deploymentId), outgoing);
  };
  co_await rt::WithContext(context_, send);
}

Task DaemonRemDevWsApiServerImpl::internalFrontendDownload(std::string buildNumber, Channel<ws::InternalFrontendDownloadEvent> outgoing) {
  auto send = [this, &buildNumber, &outgoing]() -> rt::Task<void> {
    co_await FrontendDownloadStreamFuncs::internalFrontendDownload(buildNumber, frontendDownloader_->download(buildNumber), outgoing);
  };
  co_await rt::WithContext(context_, send);
}

Task DaemonRemDevWsApiServerImpl::agentDeploymentStatus(std::string connectionHandle, Channel<ws::AgentDeploymentEvent> outgoing) {
  auto send = [this, &connectionHandle, &outgoing]() -> rt::Task<void> {
    co_await RemDevStreamFuncs::sendAgentDeploymentEvents(agentClientProvider_->deploymentStage(connectionHandle), outgoing);
  };
  co_await rt::WithContext(context_, send);
}

Task DaemonRemDevWsApiServerImpl::collectRemoteLogs(std::string connectionHandle, Channel<ws::RemoteLogCollectionEvent> outgoing) {
  RemoteLogCollectionFuncs::ConnectionHandleOf handle = [connectionHandle]() -> rt::Task<std::string> { co_return connectionHandle; };
  auto collect = [this, &handle, &outgoing]() -> rt::Task<void> {
    co_await RemoteLogCollectionFuncs::collectRemoteLogs(outgoing, handle, RemoteLogCollectionFuncs::throughAgent(agentClientProvider_));
  };
  co_await rt::WithContext(context_, collect);
}

Task DaemonRemDevWsApiServerImpl::collectRemoteLogsForWorkspace(std::string workspaceId, Channel<ws::RemoteLogCollectionEvent> outgoing) {
  RemoteLogCollectionFuncs::ConnectionHandleOf handle = RemoteLogCollectionFuncs::workspaceConnection(workspaceId, sshConnectionRegistry_);
  auto collect = [this, &handle, &outgoing]() -> rt::Task<void> {
    co_await RemoteLogCollectionFuncs::collectRemoteLogs(outgoing, handle, RemoteLogCollectionFuncs::throughAgent(agentClientProvider_));
  };
  co_await rt::WithContext(context_, collect);
}

Task DaemonRemDevWsApiServerImpl::openProjects(Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing) {
  auto send = [this, &outgoing]() -> rt::Task<void> { co_await RemDevStreamFuncs::sendOpenProjects(sessionManager_->getOpenProjects(), outgoing); };
  co_await rt::WithContext(context_, send);
}

}  // namespace app::daemon::endpoints::remDev::server
