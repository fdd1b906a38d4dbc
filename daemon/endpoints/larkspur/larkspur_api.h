#pragma once
// The /larkspur area of the local API: local IDEs report their installation, process and mode, the
// join link of their backend, the workspaces they know and the open method that starts them; clients
// list the IDE workspaces and the running IDEs. All of it lives in the entity database.

#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/endpoints/larkspur/model.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/entities/domain/workspaces.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::larkspur::server {

using app::daemon::endpoints::runtime::server::Routing;
using quill::runtime::Task;

struct UtilsFuncs {
  static model::LarkspurWorkspace convert(const app::workspaces::WorkspaceEntity& workspace);
  // 36 characters with hyphens or 32 hex digits; IllegalArgumentException otherwise.
  static app::ids::WorkspaceIdPtr workspaceId(const std::string& id);
  // The registry's mode of an API mode; IllegalStateException "Unknown app mode received in request"
  // for unknown_default_open_api.
  static app::daemon::applications::larkspur::LarkspurAppMode fromApi(model::LarkspurAppMode mode);
  static model::LarkspurAppMode toApi(app::daemon::applications::larkspur::LarkspurAppMode mode);
};

class DaemonLarkspurApiServer {
 public:
  virtual ~DaemonLarkspurApiServer() = default;
  virtual Task<model::LarkspurWorkspacesBatchUpsertResponse> batchUpsertWorkspaces(model::LarkspurWorkspacesBatchUpsertRequest request) = 0;
  virtual Task<void> larkspurDiscover(model::LarkspurIdeDiscoveryRequest request) = 0;
  virtual Task<std::vector<model::LarkspurWorkspace>> listWorkspaces(std::optional<std::vector<std::string>> ids) = 0;
  virtual Task<std::vector<model::LarkspurWorkspace>> queryWorkspaces(model::LarkspurWorkspacesQueryRequest request) = 0;
  virtual Task<std::vector<model::LarkspurRunningIde>> runningIdes() = 0;
  virtual Task<void> updateJoinLink(model::LarkspurRemDevJoinLinkRequest request) = 0;
  virtual Task<model::LarkspurOpenMethodUpsertResponse> upsertOpenMethod(model::LarkspurOpenMethodUpsertRequest request) = 0;
};

class DaemonLarkspurApiServerImpl final : public DaemonLarkspurApiServer {
 public:
  // Every entry's path must be absolute on this machine (IllegalArgumentException, nothing written).
  Task<model::LarkspurWorkspacesBatchUpsertResponse> batchUpsertWorkspaces(model::LarkspurWorkspacesBatchUpsertRequest request) override;
  // Registers the installation, then (a change of its own) the process; runs to its end once begun.
  Task<void> larkspurDiscover(model::LarkspurIdeDiscoveryRequest request) override;
  Task<std::vector<model::LarkspurWorkspace>> listWorkspaces(std::optional<std::vector<std::string>> ids) override;
  Task<std::vector<model::LarkspurWorkspace>> queryWorkspaces(model::LarkspurWorkspacesQueryRequest request) override;
  Task<std::vector<model::LarkspurRunningIde>> runningIdes() override;
  Task<void> updateJoinLink(model::LarkspurRemDevJoinLinkRequest request) override;
  // The tool path must be absolute (IllegalArgumentException, nothing written).
  Task<model::LarkspurOpenMethodUpsertResponse> upsertOpenMethod(model::LarkspurOpenMethodUpsertRequest request) override;

 private:
  // Every IDE workspace of every environment, those of `ids` only when given, in the database's order.
  static std::vector<model::LarkspurWorkspace> workspaces(const std::optional<std::vector<app::ids::WorkspaceIdPtr>>& ids);
};

// The seven routes.
void installDaemonLarkspurApi(Routing& route, std::shared_ptr<DaemonLarkspurApiServer> api);

}  // namespace app::daemon::endpoints::larkspur::server
