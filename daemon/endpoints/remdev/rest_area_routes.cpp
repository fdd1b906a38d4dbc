#include "daemon/endpoints/remdev/rest_area.h"

#include "daemon/endpoints/runtime/server/json_funcs.h"

#include <string_view>

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
using app::daemon::endpoints::runtime::server::Routing;

namespace {

template <class Request, class Operation>
void postRoute(Routing& routing, std::string_view path, Operation operation) {
  routing.route(http::verb::post, path, [operation](Call& call) -> rt::Task<void> {
    auto request = JsonFuncs::receiveJson<Request>(call);
    const auto answer = co_await operation(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, answer);
  });
}

}  // namespace

void DaemonRemDevApiServerFuncs::installDaemonRemDevApi(Routing& route, std::shared_ptr<DaemonRemDevApiServer> api) {
  postRoute<model::ListInstalledBackendsRequest>(route, "/remDev/listInstalledBackends",
                                                 [api](auto request) { return api->listInstalledBackends(std::move(request)); });
  postRoute<model::PrepareEnvironmentRequest>(route, "/remDev/prepareEnvironment",
                                              [api](auto request) { return api->prepareEnvironment(std::move(request)); });
  postRoute<model::RetryDeploymentRequest>(route, "/remDev/retryDeployment",
                                           [api](auto request) { return api->retryDeployment(std::move(request)); });
  postRoute<model::StartDeploymentRequest>(route, "/remDev/startDeployment",
                                           [api](auto request) { return api->startDeployment(std::move(request)); });
  postRoute<model::StartDeploymentFromArchiveRequest>(route, "/remDev/startDeploymentFromArchive",
                                                      [api](auto request) { return api->startDeploymentFromArchive(std::move(request)); });
  postRoute<model::StartDeploymentWithInstalledBackendRequest>(
      route, "/remDev/startDeploymentWithInstalledBackend",
      [api](auto request) { return api->startDeploymentWithInstalledBackend(std::move(request)); });
}

}  // namespace app::daemon::endpoints::remDev::server
