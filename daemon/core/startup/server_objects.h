#pragma once
// The server objects of one daemon run, made by the service wiring (wiring.cpp) and installed on every
// server instance's routing (routes.cpp).

#include "daemon/core/startup/startup.h"
#include "daemon/endpoints/authn/authn_api.h"
#include "daemon/endpoints/brume/brume_ws_api.h"
#include "daemon/endpoints/environments/environments_api.h"
#include "daemon/endpoints/larkspur/larkspur_api.h"
#include "daemon/endpoints/navigation/navigation_api.h"
#include "daemon/endpoints/ombrix/ombrix_api.h"
#include "daemon/endpoints/remdev/remdev_apis.h"
#include "daemon/endpoints/skerry/skerry_api.h"
#include "daemon/endpoints/system/system_api.h"
#include "daemon/endpoints/system/system_ws_api.h"
#include "daemon/endpoints/test/test_api.h"
#include "daemon/endpoints/workspaces/workspaces_api.h"

#include <memory>

namespace app::daemon::endpoints::ssh {
class DaemonSshApiServerImpl;
class DaemonSshWsApiServerImpl;
}  // namespace app::daemon::endpoints::ssh

namespace app::daemon::startup {

namespace system = app::daemon::endpoints::system::server;

struct StartupFuncs::ServerObjects {
  std::shared_ptr<system::DaemonSystemApiServer> system;
  std::shared_ptr<system::DaemonInternalApiServer> internal;
  system::SshAskpassHandler sshAskpass{};
  system::HandleUriHandler handleUri{};
  std::shared_ptr<app::daemon::endpoints::authn::server::DaemonAuthNApiServer> authn{};
  std::shared_ptr<app::daemon::endpoints::skerry::server::DaemonSkerryApiServer> skerry{};
  std::shared_ptr<app::daemon::endpoints::environments::server::DaemonEnvironmentsApiServer> environments{};
  std::shared_ptr<app::daemon::endpoints::remDev::server::DaemonRemDevApiServer> remDev{};
  std::shared_ptr<app::daemon::endpoints::remDev::server::DaemonRemDevWsApiServer> remDevWs{};
  std::shared_ptr<app::daemon::endpoints::ombrix::server::DaemonOmbrixApiServerImpl> ombrix{};
  std::shared_ptr<app::daemon::endpoints::ombrix::server::DaemonOmbrixWsApiServerImpl> ombrixWs{};
  std::shared_ptr<app::daemon::endpoints::ssh::DaemonSshApiServerImpl> ssh{};
  std::shared_ptr<app::daemon::endpoints::ssh::DaemonSshWsApiServerImpl> sshEvents{};
  std::shared_ptr<app::daemon::endpoints::navigation::server::DaemonNavigationApiServer> navigation{};
  std::shared_ptr<app::daemon::endpoints::brume::server::DaemonBrumeWsApiServer> brume{};
  std::shared_ptr<system::DaemonSystemWsApiServer> systemWs{};
  std::shared_ptr<app::daemon::endpoints::larkspur::server::DaemonLarkspurApiServer> larkspur{};
  std::shared_ptr<app::daemon::endpoints::workspaces::server::DaemonWorkspacesApiServer> workspaces{};
  std::shared_ptr<app::daemon::endpoints::workspaces::server::DaemonWorkspacesWsApiServer> workspacesWs{};
  std::shared_ptr<app::daemon::endpoints::test::server::DaemonTestApiServer> test{};
  std::shared_ptr<app::daemon::endpoints::test::server::DaemonTestWsApiServer> testWs{};
};

}  // namespace app::daemon::startup
