#pragma once
// The server objects of one daemon run, made by the service wiring (wiring.cpp, through the makers in
// server_objects.cpp) and installed on every server instance's routing (routes.cpp). The areas'
// server classes are only named here: their headers are compiled in the makers and the routes, not in
// the wiring.

#include "daemon/core/startup/startup.h"
#include "daemon/endpoints/remdev/remdev_apis.h"
#include "daemon/endpoints/system/system_api.h"

#include <memory>
#include <string>

namespace app::daemon::auth::authn {
class AuthNUserHandler;
}  // namespace app::daemon::auth::authn
namespace app::daemon::auth::skerry {
class SkerryHandler;
}  // namespace app::daemon::auth::skerry
namespace app::daemon::ombrix {
class OmbrixConnectionService;
}  // namespace app::daemon::ombrix
namespace app::daemon::openssh::impl {
class AskpassHandler;
class PooledSshConnectionService;
}  // namespace app::daemon::openssh::impl
namespace app::daemon::endpoints::authn::server {
class DaemonAuthNApiServer;
}  // namespace app::daemon::endpoints::authn::server
namespace app::daemon::endpoints::brume::server {
class DaemonBrumeWsApiServer;
}  // namespace app::daemon::endpoints::brume::server
namespace app::daemon::endpoints::environments::server {
class DaemonEnvironmentsApiServer;
}  // namespace app::daemon::endpoints::environments::server
namespace app::daemon::endpoints::larkspur::server {
class DaemonLarkspurApiServer;
}  // namespace app::daemon::endpoints::larkspur::server
namespace app::daemon::endpoints::navigation::server {
class DaemonNavigationApiServer;
}  // namespace app::daemon::endpoints::navigation::server
namespace app::daemon::endpoints::ombrix::server {
class DaemonOmbrixApiServerImpl;
class DaemonOmbrixWsApiServerImpl;
}  // namespace app::daemon::endpoints::ombrix::server
namespace app::daemon::endpoints::skerry::server {
class DaemonSkerryApiServer;
}  // namespace app::daemon::endpoints::skerry::server
namespace app::daemon::endpoints::ssh {
class DaemonSshApiServerImpl;
class DaemonSshWsApiServerImpl;
class SshConnectionRegistry;
class SshProcessTracker;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh
namespace app::daemon::endpoints::system::server {
class DaemonSystemWsApiServer;
}  // namespace app::daemon::endpoints::system::server
namespace app::daemon::endpoints::test::server {
class DaemonTestApiServer;
class DaemonTestWsApiServer;
}  // namespace app::daemon::endpoints::test::server
namespace app::daemon::endpoints::workspaces::server {
class DaemonWorkspacesApiServer;
class DaemonWorkspacesWsApiServer;
}  // namespace app::daemon::endpoints::workspaces::server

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

// What the wiring has made by the time the local API's server objects are made.
struct LocalServerParts {
  std::shared_ptr<HttpClientProvider> httpClientProvider;
  std::shared_ptr<app::daemon::auth::authn::AuthNUserHandler> authNUserHandler;
  std::shared_ptr<app::daemon::auth::skerry::SkerryHandler> skerryHandler;
  std::shared_ptr<const DaemonConfig> config;
  quill::runtime::Context withDatabase;
  quill::runtime::CompletableDeferred<std::string> processShutdownSignal;
  quill::runtime::CompletableDeferred<void> serverStopSignal;  // the test API completes it
  std::shared_ptr<app::daemon::openssh::impl::PooledSshConnectionService> sshConnectionService;
  std::shared_ptr<app::daemon::openssh::impl::AskpassHandler> askpassHandler;
  std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> sshPromptHandlerRegistry;
  std::shared_ptr<app::daemon::endpoints::ssh::SshProcessTracker> sshProcessTracker;
  std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> sshConnectionRegistry;
};

struct ServerObjectsFuncs {
  // The server objects of the local API, in this order: sign-in, internal, askpass, URI handling, SSH
  // and its events, system and its WebSocket, IDE bridge, workspaces and their WebSocket, test and its
  // WebSocket, cloud platform, environments.
  static void makeLocalServers(StartupFuncs::ServerObjects& servers, const LocalServerParts& parts);
  // The remote agent, navigation and local tools server objects, in this order.
  static void makeAgentAndToolServers(StartupFuncs::ServerObjects& servers, const LocalServerParts& parts,
                                      std::shared_ptr<app::daemon::ombrix::OmbrixConnectionService> ombrixConnectionService);
};

}  // namespace app::daemon::startup
