/*
 * Describes the JSON bodies as plain value structs, so the same struct is both the C++ argument
 * and the wire form. The QUILL_RECORD line after a struct lists its fields for the JSON code, and
 * QUILL_RECORD_DEFAULTS names those a body may leave out. A field outside that second list is
 * required even when its member has an initializer, so a new field has to be entered in each place
 * that applies.
 */
#pragma once
// The records of the /larkspur area, through which local IDEs report their process, installation,
// join link, workspaces and open method.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/workspaces/model.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::larkspur::model {

// The same two keys as the /workspaces area's icon, and the same record.
using Icon = app::daemon::endpoints::workspaces::model::Icon;

// Any other text reads as unknown_default_open_api.
enum class LarkspurAppMode { monolith, headless, remoteDevHost, frontend, unknown_default_open_api };
QUILL_RECORD_ENUM(LarkspurAppMode, monolith, headless, remoteDevHost, frontend, unknown_default_open_api)

struct LarkspurIdeDiscoveryRequest {
  // Needs 64 bits: the tests report pid 4242000000, above the signed 32-bit maximum of 2147483647.
  int64_t pid = 0;
  std::string installDirectory;
  // The initializer serves structs built in C++; a body has to carry the key, and null is refused
  // instead of being read as the unknown mode.
  LarkspurAppMode appMode = LarkspurAppMode::unknown_default_open_api;
  bool operator==(const LarkspurIdeDiscoveryRequest&) const = default;
};
QUILL_RECORD(LarkspurIdeDiscoveryRequest, pid, installDirectory, appMode)

struct LarkspurRemDevJoinLinkRequest {
  int64_t pid = 0;
  // Not optional, so a null link fails decoding and cannot be used to clear a stored one.
  std::string link;
  bool operator==(const LarkspurRemDevJoinLinkRequest&) const = default;
};
QUILL_RECORD(LarkspurRemDevJoinLinkRequest, pid, link)

struct LarkspurOpenMethodUpsertRequest {
  std::string toolPath;
  std::string toolName;
  std::string productCode;
  // Reporting the same tool path again without an icon drops the stored one, whereas a workspace
  // report without an icon keeps it.
  std::optional<Icon> icon;
  bool operator==(const LarkspurOpenMethodUpsertRequest&) const = default;
};
QUILL_RECORD(LarkspurOpenMethodUpsertRequest, toolPath, toolName, productCode, icon)
QUILL_RECORD_DEFAULTS(LarkspurOpenMethodUpsertRequest, icon)

struct LarkspurOpenMethodUpsertResponse {
  std::string id;
  bool operator==(const LarkspurOpenMethodUpsertResponse&) const = default;
};
QUILL_RECORD(LarkspurOpenMethodUpsertResponse, id)

struct LarkspurRunningIde {
  int64_t pid = 0;
  LarkspurAppMode appMode = LarkspurAppMode::unknown_default_open_api;
  std::string installDirectory;
  std::optional<std::string> remoteDevJoinLink;
  bool operator==(const LarkspurRunningIde&) const = default;
};
QUILL_RECORD(LarkspurRunningIde, pid, appMode, installDirectory, remoteDevJoinLink)
QUILL_RECORD_DEFAULTS(LarkspurRunningIde, remoteDevJoinLink)

struct LarkspurWorkspace {
  std::string id;
  std::string title;
  std::string location;
  std::string path;
  std::string environmentId;
  std::string environmentName;
  std::string providerName;
  std::vector<std::string> productCodes;
  std::optional<std::string> branch;
  std::optional<int64_t> lastModified;
  std::optional<Icon> icon;
  bool operator==(const LarkspurWorkspace&) const = default;
};
QUILL_RECORD(LarkspurWorkspace, id, title, location, path, environmentId, environmentName, providerName, productCodes, branch,
             lastModified, icon)
QUILL_RECORD_DEFAULTS(LarkspurWorkspace, branch, lastModified, icon)

struct UpsertedLarkspurWorkspace {
  std::string path;
  std::string title;
  std::optional<std::vector<std::string>> productCodes;
  // Moves the stored time forward only: 4000000000000 reported after 5000000000000 leaves
  // 5000000000000.
  std::optional<int64_t> lastModified;
  std::optional<Icon> icon;
  bool operator==(const UpsertedLarkspurWorkspace&) const = default;
};
QUILL_RECORD(UpsertedLarkspurWorkspace, path, title, productCodes, lastModified, icon)
QUILL_RECORD_DEFAULTS(UpsertedLarkspurWorkspace, productCodes, lastModified, icon)

struct LarkspurWorkspacesBatchUpsertRequest {
  std::vector<UpsertedLarkspurWorkspace> workspaces;
  bool operator==(const LarkspurWorkspacesBatchUpsertRequest&) const = default;
};
QUILL_RECORD(LarkspurWorkspacesBatchUpsertRequest, workspaces)

struct LarkspurWorkspacesBatchUpsertResponse {
  // One id per request entry, in request order; entries for /w/a, /w/a and /w/b give three ids but
  // two workspaces.
  std::vector<std::string> ids;
  bool operator==(const LarkspurWorkspacesBatchUpsertResponse&) const = default;
};
QUILL_RECORD(LarkspurWorkspacesBatchUpsertResponse, ids)

struct LarkspurWorkspacesQueryRequest {
  // An empty list selects nothing, unlike a GET without id parameters, which lists all workspaces.
  std::vector<std::string> ids;
  bool operator==(const LarkspurWorkspacesQueryRequest&) const = default;
};
QUILL_RECORD(LarkspurWorkspacesQueryRequest, ids)

}  // namespace app::daemon::endpoints::larkspur::model
