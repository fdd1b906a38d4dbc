#pragma once
// The routes of the /ssh area, for the code that joins the areas into one server without their services.

#include "daemon/endpoints/runtime/server/http_server.h"

#include <memory>

namespace app::daemon::endpoints::ssh {

class DaemonSshApiServerImpl;
class DaemonSshWsApiServerImpl;

void installDaemonSshApi(app::daemon::endpoints::runtime::server::Routing& routing,
                         std::shared_ptr<DaemonSshApiServerImpl> server);
void installDaemonSshWsApi(app::daemon::endpoints::runtime::server::Routing& routing,
                           std::shared_ptr<DaemonSshWsApiServerImpl> server);

}  // namespace app::daemon::endpoints::ssh
