#pragma once
// The records of the /workspaces area: workspaces, their roots, open methods, the request bodies and
// the messages of the WebSocket routes. Ids travel as UUID text, times as milliseconds since the epoch.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::workspaces::model {

struct Icon {
  std::optional<std::string> light;
  std::optional<std::string> dark;
  bool operator==(const Icon&) const = default;
};
QUILL_RECORD(Icon, light, dark)
QUILL_RECORD_DEFAULTS(Icon, light, dark)

struct Workspace {
  std::string id;
  std::string title;
  std::string location;
  std::string environmentId;
  bool favorite = false;
  std::optional<int64_t> lastModified;
  std::optional<Icon> icon;
  std::optional<int64_t> hidden;
  bool operator==(const Workspace&) const = default;
};
QUILL_RECORD(Workspace, id, title, location, environmentId, favorite, lastModified, icon, hidden)
QUILL_RECORD_DEFAULTS(Workspace, lastModified, icon, hidden)

// One root directory of a workspace; the tag "type": "local" follows the path.
struct LocalRoot {
  static constexpr std::string_view kTag = "local";
  std::string path;
  bool operator==(const LocalRoot&) const = default;
};
QUILL_RECORD(LocalRoot, path)
// A root kind this side does not know; its content is dropped.
QUILL_SINGLETON_KIND(UnknownRoot, "unknown_api_sealed_value")
using Root = std::variant<LocalRoot, UnknownRoot>;

struct OpenMethod {
  std::string id;
  std::string title;
  std::optional<Icon> icon;
  bool operator==(const OpenMethod&) const = default;
};
QUILL_RECORD(OpenMethod, id, title, icon)
QUILL_RECORD_DEFAULTS(OpenMethod, icon)

struct OpenMethodUsage {
  std::string workspaceId;
  std::string openMethodId;
  int64_t lastOpenedAt = 0;
  bool operator==(const OpenMethodUsage&) const = default;
};
QUILL_RECORD(OpenMethodUsage, workspaceId, openMethodId, lastOpenedAt)

struct OpenMethodUsagesBatchInsertRequest {
  std::vector<OpenMethodUsage> usages;
  bool operator==(const OpenMethodUsagesBatchInsertRequest&) const = default;
};
QUILL_RECORD(OpenMethodUsagesBatchInsertRequest, usages)

struct SetDefaultOpenMethodRequest {
  std::string openMethodId;
  bool operator==(const SetDefaultOpenMethodRequest&) const = default;
};
QUILL_RECORD(SetDefaultOpenMethodRequest, openMethodId)

struct SetWorkspaceFavoriteRequest {
  bool favorite = false;
  bool operator==(const SetWorkspaceFavoriteRequest&) const = default;
};
QUILL_RECORD(SetWorkspaceFavoriteRequest, favorite)

}  // namespace app::daemon::endpoints::workspaces::model

namespace app::daemon::endpoints::workspaces::ws {

// Why opening a workspace failed.
QUILL_SINGLETON_KIND(WorkspaceNotFoundError, "workspace-not-found")
QUILL_SINGLETON_KIND(MethodNotFoundError, "method-not-found")
QUILL_SINGLETON_KIND(DefaultMethodNotFoundError, "default-method-not-found")
QUILL_SINGLETON_KIND(FailedToOpenError, "failed-to-open")
using OpenError = std::variant<WorkspaceNotFoundError, MethodNotFoundError, DefaultMethodNotFoundError, FailedToOpenError,
                               runtime::shared::Unknown>;

// The one message of "/workspaces/{workspaceId}/open".
QUILL_SINGLETON_KIND(OpenWorkspaceSuccess, "success")
struct OpenWorkspaceError {
  static constexpr std::string_view kTag = "error";
  OpenError error;
  bool operator==(const OpenWorkspaceError&) const = default;
};
QUILL_RECORD(OpenWorkspaceError, error)
using OpenWorkspaceMessage = std::variant<OpenWorkspaceSuccess, OpenWorkspaceError, runtime::shared::Unknown>;

struct WorkspaceOpenMethods {
  std::string workspaceId;
  std::vector<model::OpenMethod> openMethods;
  bool operator==(const WorkspaceOpenMethods&) const = default;
};
QUILL_RECORD(WorkspaceOpenMethods, workspaceId, openMethods)

}  // namespace app::daemon::endpoints::workspaces::ws
