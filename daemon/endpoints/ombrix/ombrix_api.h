#pragma once
// The /ombrix area: POST /ombrix/deploy starts a remote agent session over a connection that the /ssh
// area opened and answers its id at once, POST /ombrix/terminateSession ends it, and the WebSocket route
// /ombrix/status/{sessionId} sends the session's statuses up to the first terminal one.

#include "daemon/endpoints/ombrix/model.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/shared/channels.h"
#include "daemon/ombrix/session.h"
#include "daemon/openssh/impl/connection_service.h"

#include <functional>
#include <memory>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh

namespace app::daemon::endpoints::ombrix::server {

using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::endpoints::runtime::shared::Channel;
using quill::runtime::Task;

class DaemonOmbrixApiServerImpl {
 public:
  DaemonOmbrixApiServerImpl(std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService,
                            std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                            std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> sshConnectionRegistry,
                            std::shared_ptr<app::daemon::ombrix::OmbrixConnectionService> ombrixConnectionService,
                            std::function<bool()> isSnapshotEnvironment = defaultSnapshotEnvironment);

  // IllegalArgumentException (400) for a version that may not name a directory, before anything else.
  Task<shared::model::OmbrixDeployResponse> deploy(shared::model::OmbrixDeployRequest request);
  Task<shared::model::TerminateOmbrixSessionResponse> terminateSession(shared::model::TerminateOmbrixSessionRequest request);

  app::daemon::ombrix::OmbrixDeploymentSettings toDomain(const shared::model::OmbrixConfig& config) const;
  static bool defaultSnapshotEnvironment();

 private:
  std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService_;
  std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry_;
  std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> sshConnectionRegistry_;
  std::shared_ptr<app::daemon::ombrix::OmbrixConnectionService> ombrixConnectionService_;
  std::function<bool()> isSnapshotEnvironment_;
};

class DaemonOmbrixWsApiServerImpl {
 public:
  Task<void> status(std::string sessionId, Channel<shared::ws::OmbrixDeploymentStatus> outgoing);
};

struct ModelConversionsFuncs {
  static shared::ws::OmbrixDeploymentStatus toApi(const app::daemon::ombrix::statuses::OmbrixDeploymentStatus& status);
};

void installDaemonOmbrixApi(Routing& routing, std::shared_ptr<DaemonOmbrixApiServerImpl> server);
void installDaemonOmbrixWsApi(Routing& routing, std::shared_ptr<DaemonOmbrixWsApiServerImpl> server);

}  // namespace app::daemon::endpoints::ombrix::server
