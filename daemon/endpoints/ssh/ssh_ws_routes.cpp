// The WebSocket route of the /ssh area: a connection's prompt responses in, its prompt and process
// events out. In a unit of its own: the typed exchange of the two message kinds is large to compile.

#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "daemon/endpoints/ssh/ssh_api.h"

namespace app::daemon::endpoints::ssh {

using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::RequiredParameterFuncs;
using app::daemon::endpoints::runtime::server::WsFuncs;

void installDaemonSshWsApi(Routing& routing, std::shared_ptr<DaemonSshWsApiServerImpl> server) {
  using Serializers = app::daemon::endpoints::runtime::shared::InOutSerializers<ws::PromptResponse, ws::SshEventMessage>;
  WsFuncs::serverWebSocketInOut(routing, "/ssh/events/{connectionHandle}", Serializers(),
                                [server](Call& call, Channel<ws::PromptResponse> incoming,
                                         Channel<ws::SshEventMessage> outgoing) -> Task<void> {
                                  const std::string handle = RequiredParameterFuncs::requiredParameter(call, "connectionHandle");
                                  co_await server->events(handle, std::move(incoming), std::move(outgoing));
                                });
}

}  // namespace app::daemon::endpoints::ssh
