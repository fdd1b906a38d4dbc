// The four WebSocket routes of the /workspaces area, each a list (or an opening's outcome) the daemon
// sends. In a unit of their own: the typed exchange of each message kind is large to compile.

#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "daemon/endpoints/workspaces/parameters.h"
#include "daemon/endpoints/workspaces/workspaces_api.h"

namespace app::daemon::endpoints::workspaces::server {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::Call;

void installDaemonWorkspacesWsApi(Routing& route, std::shared_ptr<DaemonWorkspacesWsApiServer> api) {
  using app::daemon::endpoints::runtime::server::WsFuncs;
  using app::daemon::endpoints::runtime::shared::OutSerializers;
  WsFuncs::serverWebSocketOut(route, "/workspaces", OutSerializers<std::vector<model::Workspace>>(),
                              [api](Call&, rt::Channel<std::vector<model::Workspace>> outgoing) -> Task<void> {
                                co_await api->workspaces(std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/workspaces/open-methods", OutSerializers<std::vector<model::OpenMethod>>(),
                              [api](Call& call, rt::Channel<std::vector<model::OpenMethod>> outgoing) -> Task<void> {
                                auto workspaceId = ParametersFuncs::queryFirstOptional(call, "workspaceId");
                                co_await api->openMethods(std::move(workspaceId), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/workspaces/open-methods-by-workspace", OutSerializers<std::vector<ws::WorkspaceOpenMethods>>(),
                              [api](Call&, rt::Channel<std::vector<ws::WorkspaceOpenMethods>> outgoing) -> Task<void> {
                                co_await api->openMethodsByWorkspace(std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/workspaces/{workspaceId}/open", OutSerializers<ws::OpenWorkspaceMessage>(),
                              [api](Call& call, rt::Channel<ws::OpenWorkspaceMessage> outgoing) -> Task<void> {
                                std::string workspaceId = ParametersFuncs::queryFirst(call, "workspaceId");
                                auto methodId = ParametersFuncs::queryFirstOptional(call, "methodId");
                                co_await api->open(std::move(workspaceId), std::move(methodId), std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::workspaces::server
