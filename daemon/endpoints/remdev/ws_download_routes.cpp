#include "daemon/endpoints/remdev/ws_routes.h"

namespace app::daemon::endpoints::remDev::server::ws_routes {

namespace rt = quill::runtime;

void installDownloadRoutes(Routing& route, const ApiPtr& api) {
  WsFuncs::serverWebSocketOut(route, "/rem-dev/internal/frontend-download/{buildNumber}", OutOnly<ws::InternalFrontendDownloadEvent>(),
                              [api](Call& call, Api::Channel<ws::InternalFrontendDownloadEvent> outgoing) -> rt::Task<void> {
                                std::string build = required(call, "buildNumber");
                                co_await api->internalFrontendDownload(std::move(build), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/collect-remote-logs/{connectionHandle}", OutOnly<ws::RemoteLogCollectionEvent>(),
                              [api](Call& call, Api::Channel<ws::RemoteLogCollectionEvent> outgoing) -> rt::Task<void> {
                                std::string handle = required(call, "connectionHandle");
                                co_await api->collectRemoteLogs(std::move(handle), std::move(outgoing));
                              });
  WsFuncs::serverWebSocketOut(route, "/rem-dev/collect-remote-logs-for-workspace/{workspaceId}", OutOnly<ws::RemoteLogCollectionEvent>(),
                              [api](Call& call, Api::Channel<ws::RemoteLogCollectionEvent> outgoing) -> rt::Task<void> {
                                std::string id = required(call, "workspaceId");
                                co_await api->collectRemoteLogsForWorkspace(std::move(id), std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::remDev::server::ws_routes
