// The route configuration of every server instance.

#include "daemon/core/startup/server_objects.h"
#include "daemon/endpoints/authn/authn_api.h"
#include "daemon/endpoints/brume/brume_ws_api.h"
#include "daemon/endpoints/environments/environments_api.h"
#include "daemon/endpoints/larkspur/larkspur_api.h"
#include "daemon/endpoints/navigation/navigation_api.h"
#include "daemon/endpoints/ombrix/ombrix_api.h"
#include "daemon/endpoints/skerry/skerry_api.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/endpoints/ssh/ssh_routes.h"
#include "daemon/endpoints/system/system_ws_api.h"
#include "daemon/endpoints/test/test_api.h"
#include "daemon/endpoints/workspaces/workspaces_api.h"

namespace app::daemon::startup {

using app::daemon::endpoints::runtime::server::Plugin;
using app::daemon::endpoints::runtime::server::Routing;

// Every installer is called on every start, in this order (new areas take their place in it):
//  1 system, 2 system WebSocket, 3 internal, 4 sign-in, 5 cloud platform, 6 IDE bridge,
//  7 workspaces, 8 workspaces WebSocket, 9 environments, 10 remote development, 11 its WebSocket,
//  12 remote agent, 13 its WebSocket, 14 SSH, 15 SSH WebSocket, 16 test, 17 test WebSocket,
//  18 navigation, 19 local tools WebSocket, 20 workspaces and their WebSocket a second time (the
//  routing keeps the first handler of each route, so these answer nothing).
void StartupFuncs::installRoutes(Routing& routing, const Plugin& idleExitPlugin, const ServerObjects& servers) {
  namespace workspaces = app::daemon::endpoints::workspaces::server;
  routing.install(idleExitPlugin);
  system::installDaemonSystemApi(routing, servers.system);
  system::installDaemonSystemWsApi(routing, servers.systemWs);
  system::installDaemonInternalApi(routing, servers.internal);
  system::installDaemonSshAskpassApi(routing, servers.sshAskpass);
  system::installDaemonHandleUriApi(routing, servers.handleUri);
  app::daemon::endpoints::authn::server::installDaemonAuthNApi(routing, servers.authn);
  app::daemon::endpoints::skerry::server::installDaemonSkerryApi(routing, servers.skerry);
  app::daemon::endpoints::larkspur::server::installDaemonLarkspurApi(routing, servers.larkspur);
  workspaces::installDaemonWorkspacesApi(routing, servers.workspaces);
  workspaces::installDaemonWorkspacesWsApi(routing, servers.workspacesWs);
  app::daemon::endpoints::environments::server::installDaemonEnvironmentsApi(routing, servers.environments);
  app::daemon::endpoints::remDev::server::DaemonRemDevApiServerFuncs::installDaemonRemDevApi(routing, servers.remDev);
  app::daemon::endpoints::remDev::server::DaemonRemDevWsApiServerFuncs::installDaemonRemDevWsApi(routing, servers.remDevWs);
  app::daemon::endpoints::ombrix::server::installDaemonOmbrixApi(routing, servers.ombrix);
  app::daemon::endpoints::ombrix::server::installDaemonOmbrixWsApi(routing, servers.ombrixWs);
  app::daemon::endpoints::ssh::installDaemonSshApi(routing, servers.ssh);
  app::daemon::endpoints::ssh::installDaemonSshWsApi(routing, servers.sshEvents);
  app::daemon::endpoints::test::server::installDaemonTestApi(routing, servers.test);
  app::daemon::endpoints::test::server::installDaemonTestWsApi(routing, servers.testWs);
  app::daemon::endpoints::navigation::server::installDaemonNavigationApi(routing, servers.navigation);
  app::daemon::endpoints::brume::server::installDaemonBrumeWsApi(routing, servers.brume);
  workspaces::installDaemonWorkspacesApi(routing, servers.workspaces);
  workspaces::installDaemonWorkspacesWsApi(routing, servers.workspacesWs);
}

}  // namespace app::daemon::startup
