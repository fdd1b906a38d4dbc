/*
 * Answers the plain HTTP requests for workspaces and open methods. A route handler takes ids and
 * bodies out of the call and hands them to the API object, which parses the text ids, looks up the
 * stored entities and either converts them to wire models or alters them inside a transactor
 * change. Writes aimed at an entity that does not exist do nothing and still end in status 200,
 * while a malformed id that gets parsed is a failure. The conversion helpers in between keep
 * absent values absent in both directions.
 */
#include "daemon/endpoints/workspaces/workspaces_api.h"

#include "applib/logger/logger.h"
#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/workspaces/parameters.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::workspaces::server {

using app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
using app::daemon::endpoints::runtime::server::QueriesFuncs;
using app::workspaces::WorkspaceEntity;
using app::workspaces::open::DefaultOpenMethodEntity;
using app::workspaces::open::OpenMethodEntity;
using app::workspaces::open::OpenMethodOrderingFuncs;
using app::workspaces::open::OpenMethodUsageEntity;
using quill::kernel::ChangeFuncs;
namespace http = boost::beast::http;

namespace {

// Created on first use, so it does not depend on the order in which globals of other source files
// are initialised.
const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("DaemonWorkspacesApiServer");
  return logger;
}

// An absent time stays absent instead of becoming 0, which would read as a real moment in 1970.
std::optional<int64_t> millis(const std::optional<app::ids::Instant>& instant) {
  if (!instant) return std::nullopt;
  return UtilsFuncs::epochMillis(*instant);
}

// Keeps the order and any duplicates of the texts. A text that `parse` rejects fails the whole
// list; it is not skipped.
template <class Id>
std::vector<Id> parseAll(const std::vector<std::string>& texts, Id (*parse)(const std::string&)) {
  std::vector<Id> ids;
  for (const auto& text : texts) ids.push_back(parse(text));
  return ids;
}

// Compares the values behind the ids, because an id parsed from a request is a different object
// from the one an entity holds, and comparing the pointers would not match them. The ids must not
// be null. The scan is linear, so filtering a list costs entities times wanted ids.
template <class Id>
bool contains(const std::vector<Id>& ids, const Id& id) {
  for (const auto& candidate : ids) {
    if (candidate->value == id->value) return true;
  }
  return false;
}

}  // namespace

std::optional<model::Icon> UtilsFuncs::icon(const app::workspaces::IconPtr& icon) {
  if (!icon) return std::nullopt;
  return model::Icon{icon->lightUrlString, icon->darkUrlString};
}

app::workspaces::IconPtr UtilsFuncs::icon(const std::optional<model::Icon>& icon) {
  if (!icon) return nullptr;
  return std::make_shared<const app::workspaces::Icon>(icon->light, icon->dark);
}

// The division drops what is finer than a millisecond: second 1 with 234567890 nanos gives 1000 +
// 234 = 1234. The nanos are added also to a negative second, so second -1 with 500000000 nanos
// gives -500.
int64_t UtilsFuncs::epochMillis(const app::ids::Instant& instant) { return instant.epochSecond * 1000 + instant.nanos / 1000000; }

// The id goes out as the text that `workspaceId` parses back when a client sends it in a later
// request. `hidden` is the time of hiding, not a flag: a workspace without one is sent without a
// value.
model::Workspace UtilsFuncs::convert(const WorkspaceEntity& workspace) {
  model::Workspace out;
  out.id = workspace.id()->value.text();
  out.title = workspace.title();
  out.location = workspace.location();
  out.environmentId = workspace.environment()->id()->value.text();
  out.lastModified = millis(workspace.lastModified());
  out.icon = icon(workspace.icon());
  out.favorite = workspace.favorite();
  out.hidden = millis(workspace.hidden());
  return out;
}

model::OpenMethod UtilsFuncs::convert(const OpenMethodEntity& openMethod) {
  return model::OpenMethod{openMethod.id()->value.text(), openMethod.title(), icon(openMethod.icon())};
}

model::LocalRoot UtilsFuncs::convert(const std::string& root) { return model::LocalRoot{root}; }

// Parsing comes before any lookup, so a malformed id is a failure, unlike a well-formed id that
// matches nothing.
app::ids::WorkspaceIdPtr UtilsFuncs::workspaceId(const std::string& id) { return app::ids::WorkspaceId::of(app::ids::Uuid::parse(id)); }

app::ids::OpenMethodIdPtr UtilsFuncs::openMethodId(const std::string& id) {
  return app::ids::OpenMethodId::of(app::ids::Uuid::parse(id));
}

// The result follows the order of the stored workspaces, not that of `ids`; an id given twice
// yields its workspace once, and an unknown id yields nothing.
Task<std::vector<model::Workspace>> DaemonWorkspacesApiServerImpl::listWorkspaces(std::optional<std::vector<std::string>> ids) {
  log()->info("GET /workspaces" + QueriesFuncs::queryString({{"id", ids}}));
  std::optional<std::vector<app::ids::WorkspaceIdPtr>> wanted;
  if (ids) wanted = parseAll(*ids, &UtilsFuncs::workspaceId);
  std::vector<model::Workspace> out;
  for (const auto& workspace : WorkspaceEntity::all()) {
    // No `ids` lets each workspace through, whereas a present but empty list matches none.
    if (wanted && !contains(*wanted, workspace->id())) continue;
    out.push_back(UtilsFuncs::convert(*workspace));
  }
  co_return out;
}

Task<void> DaemonWorkspacesApiServerImpl::deleteWorkspace(std::string id) {
  log()->info("DELETE /workspaces/" + id);
  // The lambda may borrow `id`, since the by-value parameter lives in the coroutine frame until
  // the awaited change is done. The lookup runs inside the change, together with the deletion that
  // relies on it.
  co_await ChangeFuncs::change([&id](const tendrildb::ChangeScope& scope) {
    if (const auto workspace = WorkspaceEntity::findById(UtilsFuncs::workspaceId(id))) scope.delete_(*workspace);
  });
}

Task<void> DaemonWorkspacesApiServerImpl::hideWorkspace(std::string id) {
  log()->info("PUT /workspaces/" + id + "/hide");
  // Read once before the change, so the stored time is that of the request and not of the moment
  // the change gets to run.
  const auto now = clock_();
  const auto hide = [&id, now](const tendrildb::ChangeScope& scope) {
    if (const auto workspace = WorkspaceEntity::findById(UtilsFuncs::workspaceId(id))) workspace->setHidden(scope, now);
  };
  co_await ChangeFuncs::change(hide);
}

Task<void> DaemonWorkspacesApiServerImpl::setWorkspaceFavorite(std::string id, model::SetWorkspaceFavoriteRequest request) {
  log()->info("PUT /workspaces/" + id + "/favorite (favorite=" + (request.favorite ? "true" : "false") + ")");
  const auto favour = [&id, favorite = request.favorite](const tendrildb::ChangeScope& scope) {
    if (const auto workspace = WorkspaceEntity::findById(UtilsFuncs::workspaceId(id))) workspace->setFavorite(scope, favorite);
  };
  co_await ChangeFuncs::change(favour);
}

// The default is set only when both the workspace and the method exist; otherwise the stored one
// stays as it is.
Task<void> DaemonWorkspacesApiServerImpl::setDefaultOpenMethod(std::string id, model::SetDefaultOpenMethodRequest request) {
  log()->info("PUT /workspaces/" + id + "/default-open-method (openMethodId=" + request.openMethodId + ")");
  co_await ChangeFuncs::change([&id, &request](const tendrildb::ChangeScope& scope) {
    const auto workspace = WorkspaceEntity::findById(UtilsFuncs::workspaceId(id));
    if (!workspace) return;
    // Parsed only for an existing workspace: a bad method id next to a missing workspace is no failure.
    const auto method = OpenMethodEntity::findById(UtilsFuncs::openMethodId(request.openMethodId));
    if (method) DefaultOpenMethodEntity::set(scope, workspace, method);
  });
}

// Tells two cases apart for the route: nullopt means there is no such workspace, an empty list
// means it exists but has no roots to report.
Task<std::optional<std::vector<model::Root>>> DaemonWorkspacesApiServerImpl::listWorkspaceRoots(std::string id) {
  const auto workspace = WorkspaceEntity::findById(UtilsFuncs::workspaceId(id));
  if (!workspace) co_return std::nullopt;
  std::vector<model::Root> roots;
  // Roots are read only from the Larkspur kind of workspace; another kind falls through with an
  // empty list.
  if (const auto* larkspur = dynamic_cast<const LarkspurWorkspaceEntity*>(workspace.get())) {
    for (const auto& root : larkspur->roots()) roots.emplace_back(UtilsFuncs::convert(root));
  }
  co_return roots;
}

// The two filters combine: `ids` narrows the methods first, then `workspaceId` has the remaining
// ones ordered for that workspace. Without a workspace they keep the order of the store.
Task<std::vector<model::OpenMethod>> DaemonWorkspacesApiServerImpl::listOpenMethods(std::optional<std::vector<std::string>> ids,
                                                                                    std::optional<std::string> workspaceId) {
  log()->info("GET /workspaces/open-methods" + QueriesFuncs::queryString({{"id", ids}, {"workspaceId", workspaceId}}));
  std::optional<std::vector<app::ids::OpenMethodIdPtr>> wanted;
  if (ids) wanted = parseAll(*ids, &UtilsFuncs::openMethodId);
  // Stays null when no workspace was asked for, which is what the check further down tests.
  app::ids::WorkspaceIdPtr workspaceKey;
  if (workspaceId) workspaceKey = UtilsFuncs::workspaceId(*workspaceId);
  std::vector<app::workspaces::open::OpenMethodPtr> methods;
  for (const auto& method : OpenMethodEntity::all()) {
    if (!wanted || contains(*wanted, method->id())) methods.push_back(method);
  }
  if (workspaceKey) {
    const auto workspace = WorkspaceEntity::findById(workspaceKey);
    // An unknown workspace gives an empty list, not the unordered methods.
    if (!workspace) co_return std::vector<model::OpenMethod>{};
    // The ordering's result replaces the list, so exactly what it returns is sent.
    methods = co_await OpenMethodOrderingFuncs::getOrderedOpenMethods(workspace, methods, OpenMethodUsageEntity::maxLastOpenedAtByMethodId());
  }
  std::vector<model::OpenMethod> out;
  for (const auto& method : methods) out.push_back(UtilsFuncs::convert(*method));
  co_return out;
}

Task<void> DaemonWorkspacesApiServerImpl::deleteOpenMethod(std::string id) {
  log()->info("DELETE /workspaces/open-methods/" + id);
  co_await ChangeFuncs::change([&id](const tendrildb::ChangeScope& scope) {
    if (const auto method = OpenMethodEntity::findById(UtilsFuncs::openMethodId(id))) scope.delete_(*method);
  });
}

// Entries naming an unknown workspace or method are skipped and the rest are still recorded. The
// method id is parsed only once the workspace is found, so a malformed one beside an unknown
// workspace is skipped too.
Task<void> DaemonWorkspacesApiServerImpl::batchInsertOpenMethodUsages(model::OpenMethodUsagesBatchInsertRequest request) {
  log()->info("POST /workspaces/open-method-usages/batch usages.size=" + std::to_string(request.usages.size()));
  // One change covers the whole batch, rather than one for each usage.
  co_await ChangeFuncs::change([&request](const tendrildb::ChangeScope& scope) {
    for (const auto& usage : request.usages) {
      const auto workspace = WorkspaceEntity::findById(UtilsFuncs::workspaceId(usage.workspaceId));
      if (!workspace) continue;
      const auto method = OpenMethodEntity::findById(UtilsFuncs::openMethodId(usage.openMethodId));
      if (!method) continue;
      OpenMethodUsageEntity::upsert(scope, workspace, method, app::ids::Instant::ofEpochMilli(usage.lastOpenedAt));
    }
  });
}

// Each handler holds its own shared pointer to `api`, which keeps the object alive as long as the
// routes are.
void installDaemonWorkspacesApi(Routing& route, std::shared_ptr<DaemonWorkspacesApiServer> api) {
  // Called after the awaited work, so 200 means the change has finished; an exception on the way
  // leaves this line unreached.
  auto ok = [](Call& call) { call.respondStatus(http::status::ok); };
  route.route(http::verb::post, "/workspaces/open-method-usages/batch", [api, ok](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::OpenMethodUsagesBatchInsertRequest>(call);
    co_await api->batchInsertOpenMethodUsages(std::move(request));
    ok(call);
  });
  route.route(http::verb::delete_, "/workspaces/open-methods/{id}", [api, ok](Call& call) -> Task<void> {
    co_await api->deleteOpenMethod(ParametersFuncs::queryFirst(call, "id"));
    ok(call);
  });
  route.route(http::verb::delete_, "/workspaces/{id}", [api, ok](Call& call) -> Task<void> {
    co_await api->deleteWorkspace(ParametersFuncs::queryFirst(call, "id"));
    ok(call);
  });
  route.route(http::verb::put, "/workspaces/{id}/hide", [api, ok](Call& call) -> Task<void> {
    co_await api->hideWorkspace(ParametersFuncs::queryFirst(call, "id"));
    ok(call);
  });
  route.route(http::verb::get, "/workspaces/open-methods", [api](Call& call) -> Task<void> {
    const auto methods = co_await api->listOpenMethods(ParametersFuncs::allValues(call, "id"), ParametersFuncs::queryFirstOptional(call, "workspaceId"));
    JsonFuncs::respondJson(call, http::status::ok, methods);
  });
  route.route(http::verb::get, "/workspaces/{id}/roots", [api](Call& call) -> Task<void> {
    const auto roots = co_await api->listWorkspaceRoots(ParametersFuncs::queryFirst(call, "id"));
    // An unknown workspace is answered without a body, so a client can tell it from a known one
    // with an empty array.
    if (!roots) {
      call.respondNoContent();
      co_return;
    }
    JsonFuncs::respondJson(call, http::status::ok, *roots);
  });
  route.route(http::verb::get, "/workspaces", [api](Call& call) -> Task<void> {
    const auto workspaces = co_await api->listWorkspaces(ParametersFuncs::allValues(call, "id"));
    JsonFuncs::respondJson(call, http::status::ok, workspaces);
  });
  route.route(http::verb::put, "/workspaces/{id}/default-open-method", [api, ok](Call& call) -> Task<void> {
    std::string id = ParametersFuncs::queryFirst(call, "id");
    // The body is decoded before the API is called, so one that cannot be decoded changes nothing.
    auto request = JsonFuncs::receiveJson<model::SetDefaultOpenMethodRequest>(call);
    co_await api->setDefaultOpenMethod(std::move(id), std::move(request));
    ok(call);
  });
  route.route(http::verb::put, "/workspaces/{id}/favorite", [api, ok](Call& call) -> Task<void> {
    std::string id = ParametersFuncs::queryFirst(call, "id");
    auto request = JsonFuncs::receiveJson<model::SetWorkspaceFavoriteRequest>(call);
    co_await api->setWorkspaceFavorite(std::move(id), std::move(request));
    ok(call);
  });
}

}  // namespace app::daemon::endpoints::workspaces::server
