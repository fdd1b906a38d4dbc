// The server objects of the service wiring, made apart from it so that each area's server headers are
// compiled here rather than in the wiring.

#include "daemon/core/startup/server_objects.h"

#include "daemon/auth/authn/authn.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/endpoints/authn/authn_api.h"
#include "daemon/endpoints/brume/brume_ws_api.h"
#include "daemon/endpoints/environments/environments_api.h"
#include "daemon/endpoints/larkspur/larkspur_api.h"
#include "daemon/endpoints/navigation/navigation_api.h"
#include "daemon/endpoints/ombrix/ombrix_api.h"
#include "daemon/endpoints/skerry/skerry_api.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/endpoints/system/system_ws_api.h"
#include "daemon/endpoints/test/test_api.h"
#include "daemon/endpoints/workspaces/workspaces_api.h"
#include "daemon/logging/log_levels.h"
#include "daemon/openssh/impl/initialize.h"
#include "daemon/os/uri/handle_uri.h"

namespace app::daemon::startup {

void ServerObjectsFuncs::makeLocalServers(StartupFuncs::ServerObjects& servers, const LocalServerParts& parts) {
  namespace ssh = app::daemon::endpoints::ssh;
  servers.authn = std::make_shared<app::daemon::endpoints::authn::server::DaemonAuthNApiServerImpl>(parts.httpClientProvider, parts.authNUserHandler);
  servers.internal = std::make_shared<system::DaemonInternalApiServerImpl>(parts.processShutdownSignal);
  servers.sshAskpass = [handler = parts.askpassHandler](std::string sessionId, std::string prompt) {
    return handler->handleAskpass(std::move(sessionId), std::move(prompt));
  };
  servers.handleUri = [config = parts.config](std::string uri) {
    return app::daemon::uri::handler::HandleVelmoraUriFuncs::handleVelmoraUri(std::move(uri), config);
  };
  servers.ssh = std::make_shared<ssh::DaemonSshApiServerImpl>(parts.sshConnectionService, parts.sshPromptHandlerRegistry, parts.sshProcessTracker,
                                                              parts.sshConnectionRegistry);
  servers.sshEvents = std::make_shared<ssh::DaemonSshWsApiServerImpl>(parts.sshPromptHandlerRegistry, parts.sshProcessTracker);
  servers.system = std::make_shared<system::DaemonSystemApiServerImpl>(app::daemon::logging::LogLevelsService::instance());
  servers.systemWs = std::make_shared<system::DaemonSystemWsApiServerImpl>(parts.withDatabase);
  servers.larkspur = std::make_shared<app::daemon::endpoints::larkspur::server::DaemonLarkspurApiServerImpl>();
  const app::daemon::endpoints::workspaces::server::Clock systemClock = [] { return app::ids::Instant::now(); };
  servers.workspaces = std::make_shared<app::daemon::endpoints::workspaces::server::DaemonWorkspacesApiServerImpl>(systemClock);
  servers.workspacesWs = std::make_shared<app::daemon::endpoints::workspaces::server::DaemonWorkspacesWsApiServerImpl>(parts.withDatabase, systemClock);
  servers.test = std::make_shared<app::daemon::endpoints::test::server::DaemonTestApiServerImpl>(parts.serverStopSignal);
  servers.testWs = std::make_shared<app::daemon::endpoints::test::server::DaemonTestWsApiServerImpl>(app::daemon::shared::DaemonVersion::CURRENT_STRING());
  servers.skerry = std::make_shared<app::daemon::endpoints::skerry::server::DaemonSkerryApiServerImpl>(parts.skerryHandler);
  servers.environments = std::make_shared<app::daemon::endpoints::environments::server::DaemonEnvironmentsApiServerImpl>();
}

void ServerObjectsFuncs::makeAgentAndToolServers(StartupFuncs::ServerObjects& servers, const LocalServerParts& parts,
                                                 std::shared_ptr<app::daemon::ombrix::OmbrixConnectionService> ombrixConnectionService) {
  servers.ombrix = std::make_shared<app::daemon::endpoints::ombrix::server::DaemonOmbrixApiServerImpl>(
      parts.sshConnectionService, parts.sshPromptHandlerRegistry, parts.sshConnectionRegistry, std::move(ombrixConnectionService));
  servers.ombrixWs = std::make_shared<app::daemon::endpoints::ombrix::server::DaemonOmbrixWsApiServerImpl>();
  servers.navigation = std::make_shared<app::daemon::endpoints::navigation::server::DaemonNavigationApiServerImpl>();
  servers.brume = std::make_shared<app::daemon::endpoints::brume::server::DaemonBrumeWsApiServerImpl>(parts.withDatabase);
}

}  // namespace app::daemon::startup
