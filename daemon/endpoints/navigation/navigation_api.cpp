/*
 * Links the URL-opening route to the installation registry. The route decodes the body, the
 * implementation turns its optional selector into registry criteria, and OpenUrlFuncs does the
 * opening. The status is set after that awaited work, so a failure thrown on the way leaves the
 * handler before any 200.
 */
#include "daemon/endpoints/navigation/navigation_api.h"

#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "daemon/os/navigation/open_url.h"

namespace app::daemon::endpoints::navigation {

// Goes through the API's JSON writer so the text equals the wire form; the fallback family yields
// "unknown_default_open_api".
std::string model::familyText(ToolFamily family) {
  return runtime::shared::JsonFuncs::apiJson().toTree(family).get<std::string>();
}

namespace server {

using app::daemon::applications::ApplicationSelector;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
namespace http = boost::beast::http;

ApplicationSelector toApplicationSelector(const model::ToolSelector& selector) {
  return ApplicationSelector{model::familyText(selector.family), selector.productCode, selector.minVersion, selector.maxVersion};
}

Task<void> DaemonNavigationApiServerImpl::openUrl(model::OpenUrlRequest request) {
  std::optional<ApplicationSelector> selector;
  // No selector differs from one with empty optional fields, which still restricts the family.
  if (request.selector) selector = toApplicationSelector(*request.selector);
  co_await app::daemon::navigation::OpenUrlFuncs::openUrl(std::move(request.url), std::move(selector));
}

void installDaemonNavigationApi(app::daemon::endpoints::runtime::server::Routing& routing,
                                std::shared_ptr<DaemonNavigationApiServer> api) {
  routing.route(http::verb::post, "/navigation/open/url", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::OpenUrlRequest>(call);
    co_await api->openUrl(std::move(request));
    call.respondStatus(http::status::ok);  // no body, no content type
  });
}

}  // namespace server

}  // namespace app::daemon::endpoints::navigation
