#include "daemon/endpoints/remdev/remdev_apis.h"

#include "daemon/endpoints/remdev/rest_area_server.h"
#include "daemon/endpoints/remdev/ws_area_server.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/deploy/agent_uses.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/deploy/attempt_runner_impl.h"
#include "daemon/remdev/deploy/target_resolver.h"
#include "daemon/remdev/workflow/workflow_factory.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace openssh = app::daemon::openssh;

RemDevApis::ConnectionOpener RemDevApis::connectionOpener(std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                                          std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                                          std::shared_ptr<openssh::impl::SshConnectionService> sshConnectionService) {
  return [sshConnectionRegistry, promptHandlerRegistry,
          sshConnectionService](std::string connectionHandle) -> rt::Task<std::shared_ptr<openssh::impl::OpenSshConnection>> {
    const auto promptHandler = promptHandlerRegistry->get(connectionHandle);
    const ssh::SshConnectionContext context = sshConnectionRegistry->get(connectionHandle);
    auto config = std::make_shared<ssh::ApiOpenSshConfigImpl>(promptHandler, std::nullopt, openssh::SshOutputDumpFilter::NoOp());
    co_return co_await sshConnectionService->connect(std::move(config), context.connectionInfo);
  };
}

rt::Task<RemDevApis> RemDevApis::create(rt::Context context, rt::Scope scope, std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                        std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                        std::shared_ptr<ssh::SshProcessTracker> sshProcessTracker,
                                        std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                                        std::shared_ptr<const FrontendDownloader> frontendDownloader,
                                        std::shared_ptr<openssh::impl::SshConnectionService> sshConnectionService) {
  auto registry = std::make_shared<session::RemDevSessionRegistry>();
  deploy::DeploymentTargetResolver::ConnectedSessionHandle connectedSession =
      [registry](const app::ids::EnvironmentIdPtr& environmentId) -> std::optional<std::string> {
    const auto found = registry->findWithConnectedClient(environmentId);
    if (!found) return std::nullopt;
    return found->connectionHandle();
  };
  auto resolver = std::make_shared<deploy::DeploymentTargetResolver>(sshConnectionRegistry, promptHandlerRegistry, connectedSession);
  auto uploader = std::make_shared<deploy::BackendArchiveUploader>(connectionOpener(sshConnectionRegistry, promptHandlerRegistry, sshConnectionService));
  auto runner = std::make_shared<deploy::WorkflowDeploymentAttemptRunner>(
      agentClientProvider, frontendDownloader, registry, uploader,
      app::daemon::products::larkspur::remDev::deploy::PrepareAndLaunchIdeWorkflowFactoryFuncs::factory());
  auto cleaner = std::make_shared<deploy::TemporaryBackendArchiveCleaner>(deploy::AgentUseFuncs::forCleaner(agentClientProvider));

  session::RemDevSessionManager::Parts parts;
  parts.scope = scope;
  parts.registry = registry;
  parts.targetResolver = resolver;
  parts.runner = runner;
  parts.withAgentClient = session::RemDevSessionManager::withClientOf(agentClientProvider);
  parts.sshConnectionRegistry = sshConnectionRegistry;
  parts.sshProcessTracker = sshProcessTracker;
  parts.archiveCleaner = cleaner;
  const auto manager = session::RemDevSessionManager::create(std::move(parts));
  auto restore = [&manager]() -> rt::Task<void> { co_await manager->restore(); };
  co_await rt::WithContext(context.Minus(&rt::Job::kKey), restore);

  RemDevApis apis;
  apis.apiServer = std::make_shared<DaemonRemDevApiServerImpl>(context, agentClientProvider, manager);
  apis.wsApiServer = std::make_shared<DaemonRemDevWsApiServerImpl>(context, sshConnectionRegistry, promptHandlerRegistry, agentClientProvider,
                                                                   frontendDownloader, manager);
  co_return apis;
}

}  // namespace app::daemon::endpoints::remDev::server
