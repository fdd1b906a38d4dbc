#include "daemon/endpoints/skerry/skerry_api.h"

#include "daemon/endpoints/runtime/server/json_funcs.h"

namespace app::daemon::endpoints::skerry::server {

using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
namespace http = boost::beast::http;

Task<model::SkerryUrl> DaemonSkerryApiServerImpl::getSkerryUrl() {
  std::string url = co_await handler_->getBaseUrl();
  co_return model::SkerryUrl{std::move(url)};
}

Task<void> DaemonSkerryApiServerImpl::setSkerryUrl(model::SkerryUrl url) { co_await handler_->setBaseUrl(std::move(url.url)); }

void installDaemonSkerryApi(app::daemon::endpoints::runtime::server::Routing& routing, std::shared_ptr<DaemonSkerryApiServer> api) {
  routing.route(http::verb::get, "/accounts/skerry/url", [api](Call& call) -> Task<void> {
    JsonFuncs::respondJson(call, http::status::ok, co_await api->getSkerryUrl());
  });
  routing.route(http::verb::post, "/accounts/skerry/url", [api](Call& call) -> Task<void> {
    auto url = JsonFuncs::receiveJson<model::SkerryUrl>(call);
    co_await api->setSkerryUrl(std::move(url));
    call.respondStatus(http::status::ok);  // no body, no content type
  });
}

}  // namespace app::daemon::endpoints::skerry::server
