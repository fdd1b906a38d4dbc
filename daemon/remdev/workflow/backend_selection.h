#pragma once
// What to do with a tool's backend on the remote host: the actions, the selector that picks one from
// the agent's installed tools (or finds that the user has to choose), and the user's answers.

#include "daemon/toolagent/records/tool_records.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::products::larkspur::remDev::deploy {

using app::daemon::toolagent::records::ToolInfo;

namespace backend_action {
struct Install {
  std::string buildNumber;
  bool operator==(const Install&) const = default;
};
QUILL_RECORD(Install, buildNumber)
struct LaunchInstalled {
  std::string buildNumber;
  std::string channelId;
  bool operator==(const LaunchInstalled&) const = default;
};
QUILL_RECORD(LaunchInstalled, buildNumber, channelId)
struct Update {
  std::string buildNumber;
  std::string channelId;
  bool stopBeforeUpdate = false;
  bool operator==(const Update&) const = default;
};
QUILL_RECORD(Update, buildNumber, channelId, stopBeforeUpdate)
struct UseRunning {
  std::string buildNumber;
  std::string channelId;
  bool operator==(const UseRunning&) const = default;
};
QUILL_RECORD(UseRunning, buildNumber, channelId)
}  // namespace backend_action
using BackendAction = std::variant<backend_action::Install, backend_action::LaunchInstalled,
                                   backend_action::Update, backend_action::UseRunning>;

const std::string& buildNumberOf(const BackendAction& action);

struct BackendSelectionRequest {
  std::string buildNumber;
  // When true, a newer installed build of the same major build does not stand in for the requested one.
  bool forceRequestedBuild = false;
  bool operator==(const BackendSelectionRequest&) const = default;
};
QUILL_RECORD(BackendSelectionRequest, buildNumber, forceRequestedBuild)

// The three questions put to the user; the text form is the bare name, `scenario` goes to the client.
enum class BackendSelectionChoice { StopAndUpdate, StopAndUpdateOrInstall, UpdateOrInstall };
QUILL_RECORD_ENUM(BackendSelectionChoice, StopAndUpdate, StopAndUpdateOrInstall, UpdateOrInstall)

struct BackendSelectionChoiceFuncs {
  // "only_stop", "stop_or_install" or "update_or_install".
  static std::string scenario(BackendSelectionChoice choice);
  // The action for the answer "update" (and "install" where the question offers it); other answers,
  // letter case included, give none. The action always carries the requested build.
  static std::optional<BackendAction> resolve(BackendSelectionChoice choice, const std::string& decision,
                                              const std::string& requestedBuild, const ToolInfo& toolInfo);
};

namespace backend_selection {
struct Resolved {
  BackendAction action;
  bool operator==(const Resolved&) const = default;
};
QUILL_RECORD(Resolved, action)
struct Ask {
  BackendSelectionChoice scenario;
  std::string requestedBuild;
  ToolInfo remoteTool;
  // Fails with IllegalStateException "Unsupported decision '<d>' for <Choice>" when the question has
  // no action for the decision.
  BackendAction resolve(const std::string& decision) const;
  bool operator==(const Ask&) const = default;
};
QUILL_RECORD(Ask, scenario, requestedBuild, remoteTool)
}  // namespace backend_selection
using BackendSelection = std::variant<backend_selection::Resolved, backend_selection::Ask>;

namespace installed_backend_selection {
struct Resolved {
  BackendAction action;
  bool operator==(const Resolved&) const = default;
};
QUILL_RECORD(Resolved, action)
QUILL_SINGLETON_KIND(NotFound)
QUILL_SINGLETON_KIND(Blocked)
}  // namespace installed_backend_selection
using InstalledBackendSelection =
    std::variant<installed_backend_selection::Resolved, installed_backend_selection::NotFound,
                 installed_backend_selection::Blocked>;

struct BackendSelector {
  // Every tool given counts as an installation of the wanted tool; logs under "BackendSelection".
  static BackendSelection select(const BackendSelectionRequest& request, const std::vector<ToolInfo>& tools);
  // The installation of `toolId` on `channelId`: used when it runs, launched unless a running
  // installation of the same tool and major build blocks it.
  static InstalledBackendSelection selectInstalled(const std::string& toolId, const std::string& channelId,
                                                   const std::vector<ToolInfo>& tools);
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
