#include "daemon/endpoints/remdev/ws_routes.h"

#include "daemon/endpoints/remdev/ws_codecs.h"

namespace app::daemon::endpoints::remDev::server::ws_routes {

namespace rt = quill::runtime;

void installLaunchRoute(Routing& route, const ApiPtr& api) {
  WsFuncs::serverWebSocketInOut(route, "/rem-dev/prepare-and-launch-ide",
                                InOut<ws::RemDevPrepareAndLaunchIdeRequest, ws::RemDevPrepareAndLaunchIdeResponse>(),
                                [api](Call& call, Api::Channel<ws::RemDevPrepareAndLaunchIdeRequest> incoming,
                                      Api::Channel<ws::RemDevPrepareAndLaunchIdeResponse> outgoing) -> rt::Task<void> {
                                  const std::optional<bool> report = flag(call, "reportDeploymentKey");
                                  co_await api->prepareAndLaunchIde(report, std::move(incoming), std::move(outgoing));
                                });
}

}  // namespace app::daemon::endpoints::remDev::server::ws_routes
