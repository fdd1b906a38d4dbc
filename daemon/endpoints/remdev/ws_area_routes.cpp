#include "daemon/endpoints/remdev/ws_routes.h"

#include "daemon/endpoints/remdev/ws_codecs.h"

namespace app::daemon::endpoints::remDev::server::ws_routes {

namespace rt = quill::runtime;

void installClientRoutes(Routing& route, const ApiPtr& api) {
  WsFuncs::serverWebSocketInOut(route, "/rem-dev/client-connection/{clientSessionId}", InOut<ws::ClientToDaemonMessage, ws::DaemonToClientMessage>(),
                                [api](Call& call, Api::Channel<ws::ClientToDaemonMessage> incoming,
                                      Api::Channel<ws::DaemonToClientMessage> outgoing) -> rt::Task<void> {
                                  std::string id = required(call, "clientSessionId");
                                  const std::optional<bool> report = flag(call, "reportDeploymentInfo");
                                  co_await api->clientConnection(std::move(id), report, std::move(incoming), std::move(outgoing));
                                });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/open-projects", OutOnly<std::vector<ws::EnvironmentOpenProjects>>(),
                              [api](Call&, Api::Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing) -> rt::Task<void> {
                                co_await api->openProjects(std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::remDev::server::ws_routes

namespace app::daemon::endpoints::remDev::server {

void DaemonRemDevWsApiServerFuncs::installDaemonRemDevWsApi(app::daemon::endpoints::runtime::server::Routing& route,
                                                           std::shared_ptr<DaemonRemDevWsApiServer> api) {
  ws_routes::installClientRoutes(route, api);
  ws_routes::installLaunchRoute(route, api);
  ws_routes::installDeploymentStatusRoutes(route, api);
  ws_routes::installControlRoutes(route, api);
  ws_routes::installDownloadRoutes(route, api);
}

}  // namespace app::daemon::endpoints::remDev::server
