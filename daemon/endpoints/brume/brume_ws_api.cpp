#include "daemon/endpoints/brume/brume_ws_api.h"

#include "daemon/apps/larkspur/larkspur_ide.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"

#include <algorithm>

namespace app::daemon::endpoints::brume::server {

namespace rt = quill::runtime;
using app::daemon::applications::ApplicationInfo;
using app::daemon::applications::ApplicationSelectionFuncs;
using app::daemon::applications::larkspur::LarkspurIde;
using quill::kernel::rete::QueriesFuncs;
using quill::kernel::rete::ReteFuncs;
using Tools = std::vector<ws::Tool>;

namespace {

// The installations that exist, as the query's value: only a signal, so their ids are enough.
struct Installations {
  std::vector<tendrildb::EID> ids;
  bool operator==(const Installations&) const = default;
  int32_t Hash() const {
    int32_t h = 1;
    for (const auto id : ids) h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + static_cast<uint32_t>(id));
    return h;
  }
  std::string Text() const { return "Installations(" + std::to_string(ids.size()) + ")"; }
};

// Reads only the type index, so it changes with creations and removals alone.
Installations installations() {
  Installations out;
  for (const auto& ide : LarkspurIde::all()) out.ids.push_back(ide->eid());
  std::sort(out.ids.begin(), out.ids.end());
  return out;
}

Task<Tools> currentTools() {
  const std::vector<ApplicationInfo> applications = co_await ApplicationSelectionFuncs::listApplications(std::nullopt);
  Tools tools;
  for (const auto& info : applications) tools.push_back(DaemonBrumeWsApiServerImplFuncs::toApi(info));
  co_return tools;
}

}  // namespace

DaemonBrumeWsApiServerImpl::DaemonBrumeWsApiServerImpl(rt::Context context) : context_(std::move(context)) {}

ws::Tool DaemonBrumeWsApiServerImplFuncs::toApi(const ApplicationInfo& info) {
  return ws::Tool{info.family, info.displayName, info.version, info.productCode, info.displayVersion};
}

Task<void> DaemonBrumeWsApiServerImpl::localTools(rt::Channel<Tools> channel) {
  auto follow = [channel]() -> Task<void> {
    const auto known = QueriesFuncs::query(installations);
    std::optional<Tools> last;
    auto send = [&](Installations) -> Task<void> {
      Tools tools = co_await currentTools();
      if (last == tools) co_return;
      last = tools;
      co_await channel.Send(std::move(tools));
    };
    co_await ReteFuncs::asValuesFlow(known).Collect(send);
  };
  // The root context's elements, but the connection's own job: the client's leaving cancels the
  // subscription, which a switch to the root's job would keep alive for ever.
  co_await rt::WithContext(context_.Minus(&rt::Job::kKey), follow);
}

void installDaemonBrumeWsApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonBrumeWsApiServer> api) {
  using app::daemon::endpoints::runtime::server::WsFuncs;
  using app::daemon::endpoints::runtime::shared::OutSerializers;
  WsFuncs::serverWebSocketOut(route, "/brume/local-tools", OutSerializers<Tools>(),
                              [api](app::daemon::endpoints::runtime::server::Call&, rt::Channel<Tools> outgoing) -> Task<void> {
                                co_await api->localTools(std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::brume::server
