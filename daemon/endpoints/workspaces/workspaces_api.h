#pragma once
// The /workspaces area of the local API: REST routes that list, hide, favour and delete workspaces,
// list their roots, list and delete open methods, set a default method and record usages; WebSocket
// routes that push the whole list again after every change, and open a workspace.
// Reads use the database of the request's context; every write is one change.

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/workspaces/model.h"
#include "daemon/entities/domain/open_methods.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/context.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::workspaces::server {

using app::daemon::endpoints::runtime::server::Routing;
using quill::runtime::Task;
using Clock = std::function<app::ids::Instant()>;

// The conversions and id parsers both servers share.
struct UtilsFuncs {
  static model::Workspace convert(const app::workspaces::WorkspaceEntity& workspace);
  static model::OpenMethod convert(const app::workspaces::open::OpenMethodEntity& openMethod);
  static model::LocalRoot convert(const std::string& root);
  // None for none.
  static std::optional<model::Icon> icon(const app::workspaces::IconPtr& icon);
  static app::workspaces::IconPtr icon(const std::optional<model::Icon>& icon);
  // 36 characters with hyphens or 32 hex digits, either letter case; IllegalArgumentException otherwise.
  static app::ids::WorkspaceIdPtr workspaceId(const std::string& id);
  static app::ids::OpenMethodIdPtr openMethodId(const std::string& id);
  // Milliseconds since the epoch, rounded down.
  static int64_t epochMillis(const app::ids::Instant& instant);
};

class DaemonWorkspacesApiServer {
 public:
  virtual ~DaemonWorkspacesApiServer() = default;
  virtual Task<std::vector<model::Workspace>> listWorkspaces(std::optional<std::vector<std::string>> ids) = 0;
  virtual Task<void> deleteWorkspace(std::string id) = 0;
  virtual Task<void> hideWorkspace(std::string id) = 0;
  virtual Task<void> setWorkspaceFavorite(std::string id, model::SetWorkspaceFavoriteRequest request) = 0;
  virtual Task<void> setDefaultOpenMethod(std::string id, model::SetDefaultOpenMethodRequest request) = 0;
  // None when no workspace has the id.
  virtual Task<std::optional<std::vector<model::Root>>> listWorkspaceRoots(std::string id) = 0;
  virtual Task<std::vector<model::OpenMethod>> listOpenMethods(std::optional<std::vector<std::string>> ids,
                                                               std::optional<std::string> workspaceId) = 0;
  virtual Task<void> deleteOpenMethod(std::string id) = 0;
  virtual Task<void> batchInsertOpenMethodUsages(model::OpenMethodUsagesBatchInsertRequest request) = 0;
};

class DaemonWorkspacesApiServerImpl final : public DaemonWorkspacesApiServer {
 public:
  // `clock` gives the time a workspace is hidden at.
  explicit DaemonWorkspacesApiServerImpl(Clock clock) : clock_(std::move(clock)) {}
  Task<std::vector<model::Workspace>> listWorkspaces(std::optional<std::vector<std::string>> ids) override;
  Task<void> deleteWorkspace(std::string id) override;
  Task<void> hideWorkspace(std::string id) override;
  Task<void> setWorkspaceFavorite(std::string id, model::SetWorkspaceFavoriteRequest request) override;
  Task<void> setDefaultOpenMethod(std::string id, model::SetDefaultOpenMethodRequest request) override;
  Task<std::optional<std::vector<model::Root>>> listWorkspaceRoots(std::string id) override;
  Task<std::vector<model::OpenMethod>> listOpenMethods(std::optional<std::vector<std::string>> ids,
                                                       std::optional<std::string> workspaceId) override;
  Task<void> deleteOpenMethod(std::string id) override;
  Task<void> batchInsertOpenMethodUsages(model::OpenMethodUsagesBatchInsertRequest request) override;

 private:
  Clock clock_;
};

// The nine REST routes; a second call on the same routing adds nothing that answers.
void installDaemonWorkspacesApi(Routing& route, std::shared_ptr<DaemonWorkspacesApiServer> api);

class DaemonWorkspacesWsApiServer {
 public:
  virtual ~DaemonWorkspacesWsApiServer() = default;
  // The live lists run until the client goes away.
  virtual Task<void> workspaces(quill::runtime::Channel<std::vector<model::Workspace>> channel) = 0;
  virtual Task<void> openMethods(std::optional<std::string> workspaceId,
                                 quill::runtime::Channel<std::vector<model::OpenMethod>> channel) = 0;
  virtual Task<void> openMethodsByWorkspace(quill::runtime::Channel<std::vector<ws::WorkspaceOpenMethods>> channel) = 0;
  // Sends one outcome.
  virtual Task<void> open(std::string workspaceId, std::optional<std::string> methodId,
                          quill::runtime::Channel<ws::OpenWorkspaceMessage> channel) = 0;
};

class DaemonWorkspacesWsApiServerImpl final : public DaemonWorkspacesWsApiServer {
 public:
  // `context`: where the database and the rete are reachable; `clock` stamps the usages of openings.
  DaemonWorkspacesWsApiServerImpl(quill::runtime::Context context, Clock clock)
      : context_(std::move(context)), clock_(std::move(clock)) {}
  Task<void> workspaces(quill::runtime::Channel<std::vector<model::Workspace>> channel) override;
  Task<void> openMethods(std::optional<std::string> workspaceId,
                         quill::runtime::Channel<std::vector<model::OpenMethod>> channel) override;
  Task<void> openMethodsByWorkspace(quill::runtime::Channel<std::vector<ws::WorkspaceOpenMethods>> channel) override;
  Task<void> open(std::string workspaceId, std::optional<std::string> methodId,
                  quill::runtime::Channel<ws::OpenWorkspaceMessage> channel) override;

  Task<ws::OpenWorkspaceMessage> doOpen(app::ids::WorkspaceIdPtr workspaceId, app::ids::OpenMethodIdPtr methodId);

 private:
  template <class F>
  Task<void> inContext(F body);
  quill::runtime::Context context_;
  Clock clock_;
};

// The four daemon-to-client WebSocket routes.
void installDaemonWorkspacesWsApi(Routing& route, std::shared_ptr<DaemonWorkspacesWsApiServer> api);

}  // namespace app::daemon::endpoints::workspaces::server
