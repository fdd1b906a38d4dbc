#include "daemon/endpoints/remdev/ws_area.h"

#include "daemon/endpoints/remdev/frontend_download.h"
#include "daemon/endpoints/remdev/remote_logs.h"
#include "daemon/endpoints/remdev/ws_streams.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace shared = app::daemon::endpoints::runtime::shared;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::RequiredParameterFuncs;
using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::endpoints::runtime::server::WsFuncs;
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

// ---- routes ----

namespace {

template <class Out>
using OutOnly = shared::OutSerializers<Out>;
template <class In, class Out>
using InOut = shared::InOutSerializers<In, Out>;

std::string required(const Call& call, std::string_view name) { return RequiredParameterFuncs::requiredParameter(call, name); }
std::optional<bool> flag(const Call& call, std::string_view name) { return RequiredParameterFuncs::optionalBooleanParameter(call, name); }

}  // namespace

void DaemonRemDevWsApiServerFuncs::installDaemonRemDevWsApi(Routing& route, std::shared_ptr<DaemonRemDevWsApiServer> api) {
  using Api = DaemonRemDevWsApiServer;
  WsFuncs::serverWebSocketInOut(route, "/rem-dev/client-connection/{clientSessionId}", InOut<ws::ClientToDaemonMessage, ws::DaemonToClientMessage>(),
                                [api](Call& call, Api::Channel<ws::ClientToDaemonMessage> incoming,
                                      Api::Channel<ws::DaemonToClientMessage> outgoing) -> rt::Task<void> {
                                  std::string id = required(call, "clientSessionId");
                                  const std::optional<bool> report = flag(call, "reportDeploymentInfo");
                                  co_await api->clientConnection(std::move(id), report, std::move(incoming), std::move(outgoing));
                                });
  WsFuncs::serverWebSocketInOut(route, "/rem-dev/prepare-and-launch-ide",
                                InOut<ws::RemDevPrepareAndLaunchIdeRequest, ws::RemDevPrepareAndLaunchIdeResponse>(),
                                [api](Call& call, Api::Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                                      Api::Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) -> rt::Task<void> {
                                  const std::optional<bool> report = flag(call, "reportDeploymentKey");
                                  co_await api->prepareAndLaunchIde(report, std::move(incoming), std::move(outgoing));
                                });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/deployment-status/{connectionHandle}/{toolId}", OutOnly<ws::BackendDeploymentEvent>(),
                              [api](Call& call, Api::Channel<ws::BackendDeploymentEvent> outgoing) -> rt::Task<void> {
                                std::string handle = required(call, "connectionHandle");
                                std::string toolId = required(call, "toolId");
                                co_await api->deploymentStatus(std::move(handle), std::move(toolId), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/deployment/{deploymentId}/status-events", OutOnly<ws::BackendDeploymentEvent>(),
                              [api](Call& call, Api::Channel<ws::BackendDeploymentEvent> outgoing) -> rt::Task<void> {
                                std::string id = required(call, "deploymentId");
                                co_await api->deploymentStatusEvents(std::move(id), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketInOut(route, "/rem-dev/deployment/{deploymentId}/control", InOut<ws::DeploymentControlCommand, ws::DeploymentControlEvent>(),
                                [api](Call& call, Api::Channel<ws::DeploymentControlCommand> incoming,
                                      Api::Channel<ws::DeploymentControlEvent> outgoing) -> rt::Task<void> {
                                  std::string id = required(call, "deploymentId");
                                  const std::optional<bool> prompts = flag(call, "receiveSshPrompts");
                                  co_await api->deploymentControl(std::move(id), prompts, std::move(incoming), std::move(outgoing));
                                });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/internal/frontend-download/{buildNumber}", OutOnly<ws::InternalFrontendDownloadEvent>(),
                              [api](Call& call, Api::Channel<ws::InternalFrontendDownloadEvent> outgoing) -> rt::Task<void> {
                                std::string build = required(call, "buildNumber");
                                co_await api->internalFrontendDownload(std::move(build), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/agent-deployment-status/{connectionHandle}", OutOnly<ws::AgentDeploymentEvent>(),
                              [api](Call& call, Api::Channel<ws::AgentDeploymentEvent> outgoing) -> rt::Task<void> {
                                std::string handle = required(call, "connectionHandle");
                                co_await api->agentDeploymentStatus(std::move(handle), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/collect-remote-logs/{connectionHandle}", OutOnly<ws::RemoteLogCollectionEvent>(),
                              [api](Call& call, Api::Channel<ws::RemoteLogCollectionEvent> outgoing) -> rt::Task<void> {
                                std::string handle = required(call, "connectionHandle");
                                co_await api->collectRemoteLogs(std::move(handle), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/collect-remote-logs-for-workspace/{workspaceId}", OutOnly<ws::RemoteLogCollectionEvent>(),
                              [api](Call& call, Api::Channel<ws::RemoteLogCollectionEvent> outgoing) -> rt::Task<void> {
                                std::string id = required(call, "workspaceId");
                                co_await api->collectRemoteLogsForWorkspace(std::move(id), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/open-projects", OutOnly<std::vector<ws::EnvironmentOpenProjects>>(),
                              [api](Call&, Api::Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing) -> rt::Task<void> {
                                co_await api->openProjects(std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::remDev::server
