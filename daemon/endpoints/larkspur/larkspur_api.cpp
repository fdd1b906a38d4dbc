#include "daemon/endpoints/larkspur/larkspur_api.h"

#include "applib/logger/logger.h"
#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/endpoints/larkspur/absolute_paths.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/workspaces/parameters.h"
#include "daemon/endpoints/workspaces/workspaces_api.h"
#include "kernel/base/errors.h"
#include "kernel/transactor/change_funcs.h"


namespace app::daemon::endpoints::larkspur::server {

namespace rt = quill::runtime;
namespace registry = app::daemon::applications::larkspur;
using app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity;
using app::daemon::applications::larkspur::workspaces::OpenWithLocalLarkspur;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
using app::daemon::endpoints::runtime::server::QueriesFuncs;
using app::environments::LocalEnvironmentEntity;
using app::daemon::endpoints::workspaces::server::ParametersFuncs;
// The icon and time conversions both areas share.
using IconsAndTimes = app::daemon::endpoints::workspaces::server::UtilsFuncs;
using quill::kernel::ChangeFuncs;
namespace http = boost::beast::http;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("DaemonLarkspurApiServer");
  return logger;
}

// The one local environment: missing is a NoSuchElementException, several an IllegalArgumentException.
app::environments::EnvironmentPtr singleLocalEnvironment() {
  const auto all = LocalEnvironmentEntity::type().all();
  if (all.empty()) throw quill::util::NoSuchElementException("There is no local environment");
  if (all.size() > 1) throw quill::util::IllegalArgumentException("There are " + std::to_string(all.size()) + " local environments");
  return std::dynamic_pointer_cast<const app::environments::EnvironmentEntity>(all.front());
}

std::vector<app::ids::WorkspaceIdPtr> parseIds(const std::vector<std::string>& texts) {
  std::vector<app::ids::WorkspaceIdPtr> ids;
  for (const auto& text : texts) ids.push_back(UtilsFuncs::workspaceId(text));
  return ids;
}

void requireAbsolute(const std::string& path, const std::string& what) {
  if (!AbsolutePathFuncs::isAbsolute(path)) {
    throw quill::util::IllegalArgumentException(what + " must be an absolute path, but was '" + path + "'");
  }
}

}  // namespace

model::LarkspurWorkspace UtilsFuncs::convert(const app::workspaces::WorkspaceEntity& workspace) {
  const auto& larkspur = dynamic_cast<const LarkspurWorkspaceEntity&>(workspace);
  const auto environment = workspace.environment();
  model::LarkspurWorkspace out;
  out.id = workspace.id()->value.text();
  out.title = workspace.title();
  out.location = workspace.location();
  out.path = larkspur.root();
  out.environmentId = environment->id()->value.text();
  out.environmentName = environment->name();
  out.providerName = environment->provider()->name();
  for (const auto& code : larkspur.productCodes()) out.productCodes.push_back(code.value);
  out.branch = larkspur.branch();
  if (const auto modified = workspace.lastModified()) out.lastModified = IconsAndTimes::epochMillis(*modified);
  out.icon = IconsAndTimes::icon(workspace.icon());
  return out;
}

app::ids::WorkspaceIdPtr UtilsFuncs::workspaceId(const std::string& id) { return app::ids::WorkspaceId::of(app::ids::Uuid::parse(id)); }

registry::LarkspurAppMode UtilsFuncs::fromApi(model::LarkspurAppMode mode) {
  switch (mode) {
    case model::LarkspurAppMode::monolith:
      return registry::LarkspurAppMode::Monolith;
    case model::LarkspurAppMode::headless:
      return registry::LarkspurAppMode::Headless;
    case model::LarkspurAppMode::remoteDevHost:
      return registry::LarkspurAppMode::RemoteDevBackend;
    case model::LarkspurAppMode::frontend:
      return registry::LarkspurAppMode::Frontend;
    case model::LarkspurAppMode::unknown_default_open_api:
      break;
  }
  throw quill::util::IllegalStateException("Unknown app mode received in request");
}

model::LarkspurAppMode UtilsFuncs::toApi(registry::LarkspurAppMode mode) {
  switch (mode) {
    case registry::LarkspurAppMode::Monolith:
      return model::LarkspurAppMode::monolith;
    case registry::LarkspurAppMode::Headless:
      return model::LarkspurAppMode::headless;
    case registry::LarkspurAppMode::RemoteDevBackend:
      return model::LarkspurAppMode::remoteDevHost;
    case registry::LarkspurAppMode::Frontend:
      return model::LarkspurAppMode::frontend;
  }
  return model::LarkspurAppMode::unknown_default_open_api;
}

Task<model::LarkspurWorkspacesBatchUpsertResponse> DaemonLarkspurApiServerImpl::batchUpsertWorkspaces(
    model::LarkspurWorkspacesBatchUpsertRequest request) {
  log()->info("POST /larkspur/workspaces workspaces.size=" + std::to_string(request.workspaces.size()));
  for (const auto& entry : request.workspaces) requireAbsolute(entry.path, "A workspace path");
  auto upsertAll = [&request](const tendrildb::ChangeScope& scope) {
    std::vector<std::string> ids;
    for (const auto& entry : request.workspaces) {
      std::optional<app::ids::Instant> modified;
      if (entry.lastModified) modified = app::ids::Instant::ofEpochMilli(*entry.lastModified);
      std::vector<registry::ProductCode> codes;
      for (const auto& code : entry.productCodes.value_or(std::vector<std::string>{})) codes.push_back(registry::ProductCode{code});
      const auto workspace = LarkspurWorkspaceEntity::upsert(scope, entry.path, entry.title, singleLocalEnvironment(), std::nullopt, codes,
                                                             std::nullopt, modified, IconsAndTimes::icon(entry.icon));
      ids.push_back(workspace->id()->value.text());
    }
    return ids;
  };
  std::vector<std::string> ids = co_await ChangeFuncs::change(upsertAll);
  co_return model::LarkspurWorkspacesBatchUpsertResponse{std::move(ids)};
}

Task<void> DaemonLarkspurApiServerImpl::larkspurDiscover(model::LarkspurIdeDiscoveryRequest request) {
  log()->info("/larkspur/discover " + quill::records::RecordText(request));
  auto discover = [request]() -> Task<void> {
    const registry::LarkspurIdePtr ide = co_await registry::LarkspurIde::createOrUpdate(request.installDirectory);
    co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& scope) {
      registry::LarkspurIdeProcess::createOrUpdate(scope, request.pid, ide, UtilsFuncs::fromApi(request.appMode));
    });
  };
  // Once begun it completes, also when the client goes away.
  co_await rt::WithContext(rt::Context(rt::NonCancellable()), discover);
}

Task<std::vector<model::LarkspurWorkspace>> DaemonLarkspurApiServerImpl::listWorkspaces(std::optional<std::vector<std::string>> ids) {
  log()->info("GET /larkspur/workspaces" + QueriesFuncs::queryString({{"id", ids}}));
  std::optional<std::vector<app::ids::WorkspaceIdPtr>> wanted;
  if (ids) wanted = parseIds(*ids);
  co_return workspaces(wanted);
}

Task<std::vector<model::LarkspurWorkspace>> DaemonLarkspurApiServerImpl::queryWorkspaces(model::LarkspurWorkspacesQueryRequest request) {
  log()->info("POST /larkspur/workspaces/query ids.size=" + std::to_string(request.ids.size()));
  co_return workspaces(parseIds(request.ids));
}

std::vector<model::LarkspurWorkspace> DaemonLarkspurApiServerImpl::workspaces(const std::optional<std::vector<app::ids::WorkspaceIdPtr>>& ids) {
  std::vector<model::LarkspurWorkspace> out;
  for (const auto& entity : LarkspurWorkspaceEntity::type().all()) {
    const auto& workspace = static_cast<const app::workspaces::WorkspaceEntity&>(*entity);
    if (ids) {
      const auto id = workspace.id();
      bool wanted = false;
      for (const auto& candidate : *ids) wanted = wanted || candidate->value == id->value;
      if (!wanted) continue;
    }
    out.push_back(UtilsFuncs::convert(workspace));
  }
  return out;
}

Task<std::vector<model::LarkspurRunningIde>> DaemonLarkspurApiServerImpl::runningIdes() {
  std::vector<model::LarkspurRunningIde> out;
  for (const auto& entity : registry::LarkspurIdeProcess::type().all()) {
    const auto& process = static_cast<const registry::LarkspurIdeProcess&>(*entity);
    out.push_back(model::LarkspurRunningIde{process.getPid(), UtilsFuncs::toApi(process.getMode()), process.getIde()->installDirectory(),
                                            process.getJoinLink()});
  }
  co_return out;
}

Task<void> DaemonLarkspurApiServerImpl::updateJoinLink(model::LarkspurRemDevJoinLinkRequest request) {
  co_await ChangeFuncs::change([&request](const tendrildb::ChangeScope& scope) {
    registry::LarkspurIdeProcess::updateJoinLink(scope, request.pid, request.link);
  });
}

Task<model::LarkspurOpenMethodUpsertResponse> DaemonLarkspurApiServerImpl::upsertOpenMethod(model::LarkspurOpenMethodUpsertRequest request) {
  log()->info("POST /larkspur/open-methods " + quill::records::RecordText(request));
  requireAbsolute(request.toolPath, "The tool path");
  auto upsert = [&request](const tendrildb::ChangeScope& scope) {
    const auto method = OpenWithLocalLarkspur::upsert(scope, std::filesystem::path(request.toolPath), registry::ProductCode{request.productCode},
                                                      request.toolName, IconsAndTimes::icon(request.icon));
    return method->id()->value.text();
  };
  std::string id = co_await ChangeFuncs::change(upsert);
  co_return model::LarkspurOpenMethodUpsertResponse{std::move(id)};
}

void installDaemonLarkspurApi(Routing& route, std::shared_ptr<DaemonLarkspurApiServer> api) {
  route.route(http::verb::post, "/larkspur/workspaces/batch", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::LarkspurWorkspacesBatchUpsertRequest>(call);
    const auto response = co_await api->batchUpsertWorkspaces(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, response);
  });
  route.route(http::verb::post, "/larkspur/discover", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::LarkspurIdeDiscoveryRequest>(call);
    co_await api->larkspurDiscover(std::move(request));
    call.respondStatus(http::status::ok);
  });
  route.route(http::verb::get, "/larkspur/workspaces", [api](Call& call) -> Task<void> {
    const auto workspaces = co_await api->listWorkspaces(ParametersFuncs::allValues(call, "id"));
    JsonFuncs::respondJson(call, http::status::ok, workspaces);
  });
  route.route(http::verb::post, "/larkspur/workspaces/query", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::LarkspurWorkspacesQueryRequest>(call);
    const auto workspaces = co_await api->queryWorkspaces(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, workspaces);
  });
  route.route(http::verb::get, "/larkspur/runningIdes", [api](Call& call) -> Task<void> {
    const auto ides = co_await api->runningIdes();
    JsonFuncs::respondJson(call, http::status::ok, ides);
  });
  route.route(http::verb::post, "/larkspur/remDev/updateJoinLink", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::LarkspurRemDevJoinLinkRequest>(call);
    co_await api->updateJoinLink(std::move(request));
    call.respondStatus(http::status::ok);
  });
  route.route(http::verb::post, "/larkspur/open-methods", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::LarkspurOpenMethodUpsertRequest>(call);
    const auto response = co_await api->upsertOpenMethod(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, response);
  });
}

}  // namespace app::daemon::endpoints::larkspur::server
