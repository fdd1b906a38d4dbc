#include "daemon/endpoints/environments/environments_api.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"

namespace app::daemon::endpoints::environments::server {

using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
namespace http = boost::beast::http;

namespace {
const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("DaemonEnvironmentsApiServer");
  return logger;
}
}  // namespace

model::Environment UtilsFuncs::convert(const app::environments::EnvironmentEntity& environment) {
  return model::Environment{environment.id()->value.text(), environment.name(), environment.provider()->id()->value};
}

model::Provider UtilsFuncs::convert(const app::environments::ProviderEntity& provider) {
  return model::Provider{provider.id()->value, provider.name()};
}

Task<std::vector<model::Environment>> DaemonEnvironmentsApiServerImpl::listEnvironments() {
  log()->info("GET /environments");
  std::vector<model::Environment> out;
  for (const auto& environment : app::environments::EnvironmentEntity::all()) out.push_back(UtilsFuncs::convert(*environment));
  co_return out;
}

Task<std::vector<model::Provider>> DaemonEnvironmentsApiServerImpl::listProviders() {
  log()->info("GET /environments/providers");
  std::vector<model::Provider> out;
  for (const auto& entity : app::environments::ProviderEntity::type().all()) {
    out.push_back(UtilsFuncs::convert(static_cast<const app::environments::ProviderEntity&>(*entity)));
  }
  co_return out;
}

void installDaemonEnvironmentsApi(app::daemon::endpoints::runtime::server::Routing& routing,
                                  std::shared_ptr<DaemonEnvironmentsApiServer> api) {
  routing.route(http::verb::get, "/environments", [api](Call& call) -> Task<void> {
    JsonFuncs::respondJson(call, http::status::ok, co_await api->listEnvironments());
  });
  routing.route(http::verb::get, "/environments/providers", [api](Call& call) -> Task<void> {
    JsonFuncs::respondJson(call, http::status::ok, co_await api->listProviders());
  });
}

}  // namespace app::daemon::endpoints::environments::server
