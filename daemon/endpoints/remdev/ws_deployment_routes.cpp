#include "daemon/endpoints/remdev/ws_routes.h"

#include "daemon/endpoints/remdev/ws_codecs.h"

namespace app::daemon::endpoints::remDev::server::ws_routes {

namespace rt = quill::runtime;

void installDeploymentStatusRoutes(Routing& route, const ApiPtr& api) {
  WsFuncs::serverWebSocketOut(route, "/rem-dev/deployment-status/{connectionHandle}/{toolId}", OutOnly<ws::BackendDeploymentEvent>(),
                              [api](Call& call, Api::Channel<ws::BackendDeploymentEvent> outgoing) -> rt::Task<void> {
                                std::string handle = required(call, "connectionHandle");
                                std::string toolId = required(call, "toolId");
                                co_await api->deploymentStatus(std::move(handle), std::move(toolId), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/deployment/{deploymentId}/status-events", OutOnly<ws::BackendDeploymentEvent>(),
                              [api](Call& call, Api::Channel<ws::BackendDeploymentEvent> outgoing) -> rt::Task<void> {
                                std::string id = required(call, "deploymentId");
                                co_await api->deploymentStatusEvents(std::move(id), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/agent-deployment-status/{connectionHandle}", OutOnly<ws::AgentDeploymentEvent>(),
                              [api](Call& call, Api::Channel<ws::AgentDeploymentEvent> outgoing) -> rt::Task<void> {
                                std::string handle = required(call, "connectionHandle");
                                co_await api->agentDeploymentStatus(std::move(handle), std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::remDev::server::ws_routes
