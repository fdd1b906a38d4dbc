#pragma once
// The routes of the /rem-dev WebSocket area, installed in groups from sources of their own: each group
// instantiates the JSON codecs and typed channels of its messages, which are large enough that one
// source holding every route would need several gigabytes to compile.

#include "daemon/endpoints/remdev/ws_area.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::endpoints::remDev::server::ws_routes {

using Api = DaemonRemDevWsApiServer;
using ApiPtr = std::shared_ptr<DaemonRemDevWsApiServer>;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::endpoints::runtime::server::WsFuncs;
template <class Out>
using OutOnly = app::daemon::endpoints::runtime::shared::OutSerializers<Out>;
template <class In, class Out>
using InOut = app::daemon::endpoints::runtime::shared::InOutSerializers<In, Out>;

inline std::string required(const Call& call, std::string_view name) {
  return app::daemon::endpoints::runtime::server::RequiredParameterFuncs::requiredParameter(call, name);
}
inline std::optional<bool> flag(const Call& call, std::string_view name) {
  return app::daemon::endpoints::runtime::server::RequiredParameterFuncs::optionalBooleanParameter(call,
                                                                                                   name);
}

// The thin client's connection to its session and the open projects of every session.
void installClientRoutes(Routing& route, const ApiPtr& api);
// Preparing a host and launching an IDE in one exchange.
void installLaunchRoute(Routing& route, const ApiPtr& api);
// The status events of one deployment (by connection handle and tool, or by deployment id) and the tool
// agent's deployment stage of a connection.
void installDeploymentStatusRoutes(Routing& route, const ApiPtr& api);
// A controller's commands to one deployment and its events.
void installControlRoutes(Routing& route, const ApiPtr& api);
// The frontend download and the collection of remote logs.
void installDownloadRoutes(Routing& route, const ApiPtr& api);

}  // namespace app::daemon::endpoints::remDev::server::ws_routes
