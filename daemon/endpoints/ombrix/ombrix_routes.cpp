// The REST routes of the /ombrix area: the deploy and terminate requests.

#include "daemon/endpoints/ombrix/ombrix_api.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"

namespace app::daemon::endpoints::ombrix::server {

namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;

void installDaemonOmbrixApi(Routing& routing, std::shared_ptr<DaemonOmbrixApiServerImpl> server) {
  routing.route(http::verb::post, "/ombrix/deploy", [server](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<shared::model::OmbrixDeployRequest>(call);
    const auto answer = co_await server->deploy(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, answer);
  });
  routing.route(http::verb::post, "/ombrix/terminateSession", [server](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<shared::model::TerminateOmbrixSessionRequest>(call);
    const auto answer = co_await server->terminateSession(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, answer);
  });
}

}  // namespace app::daemon::endpoints::ombrix::server
