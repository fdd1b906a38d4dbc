// The WebSocket route of the /ombrix area: a session's statuses. In a unit of its own: the typed
// exchange of the status messages is large to compile.

#include "daemon/endpoints/ombrix/ombrix_api.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"

namespace app::daemon::endpoints::ombrix::server {

namespace ws = shared::ws;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::RequiredParameterFuncs;
using app::daemon::endpoints::runtime::server::WsFuncs;

void installDaemonOmbrixWsApi(Routing& routing, std::shared_ptr<DaemonOmbrixWsApiServerImpl> server) {
  using Serializers = app::daemon::endpoints::runtime::shared::OutSerializers<ws::OmbrixDeploymentStatus>;
  WsFuncs::serverWebSocketOut(routing, "/ombrix/status/{sessionId}", Serializers(),
                              [server](Call& call, Channel<ws::OmbrixDeploymentStatus> outgoing) -> Task<void> {
                                const std::string sessionId = RequiredParameterFuncs::requiredParameter(call, "sessionId");
                                co_await server->status(sessionId, std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::ombrix::server
