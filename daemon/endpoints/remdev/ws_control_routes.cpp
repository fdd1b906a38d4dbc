#include "daemon/endpoints/remdev/ws_routes.h"

namespace app::daemon::endpoints::remDev::server::ws_routes {

namespace rt = quill::runtime;

void installControlRoutes(Routing& route, const ApiPtr& api) {
  WsFuncs::serverWebSocketInOut(route, "/rem-dev/deployment/{deploymentId}/control", InOut<ws::DeploymentControlCommand, ws::DeploymentControlEvent>(),
                                [api](Call& call, Api::Channel<ws::DeploymentControlCommand> incoming,
                                      Api::Channel<ws::DeploymentControlEvent> outgoing) -> rt::Task<void> {
                                  std::string id = required(call, "deploymentId");
                                  const std::optional<bool> prompts = flag(call, "receiveSshPrompts");
                                  co_await api->deploymentControl(std::move(id), prompts, std::move(incoming), std::move(outgoing));
                                });
}

}  // namespace app::daemon::endpoints::remDev::server::ws_routes
