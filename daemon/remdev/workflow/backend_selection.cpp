#include "daemon/remdev/workflow/backend_selection.h"

#include "applib/logger/logger.h"
#include "daemon/remdev/workflow/build_numbers.h"
#include "kernel/base/errors.h"

namespace app::daemon::products::larkspur::remDev::deploy {

namespace {

using namespace backend_action;

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("BackendSelection");
  return logger;
}

std::string text(const ToolInfo& tool) {
  return quill::records::RecordText(tool);
}
std::string text(const ToolInfo* tool) {
  return tool ? text(*tool) : "null";
}

bool isEqualTo(const ToolInfo& tool, const std::string& requested) {
  return BuildNumberUtils::compare(tool.buildNumber, requested) == 0;
}
bool isNewerThan(const ToolInfo& tool, const std::string& requested) {
  return BuildNumberUtils::compare(tool.buildNumber, requested) > 0;
}
bool isOlderThan(const ToolInfo& tool, const std::string& requested) {
  return BuildNumberUtils::compare(tool.buildNumber, requested) < 0;
}

// Greater by build, then by channel id; among equals the first one stays.
const ToolInfo* highestBuild(const std::vector<const ToolInfo*>& tools) {
  const ToolInfo* best = nullptr;
  for (const ToolInfo* tool : tools) {
    if (!best) {
      best = tool;
      continue;
    }
    const int byBuild = BuildNumberUtils::compare(tool->buildNumber, best->buildNumber);
    if (byBuild > 0 || (byBuild == 0 && tool->channelId > best->channelId)) best = tool;
  }
  return best;
}

template <class Keep>
std::vector<const ToolInfo*> filtered(const std::vector<ToolInfo>& tools, Keep keep) {
  std::vector<const ToolInfo*> out;
  for (const auto& tool : tools) {
    if (keep(tool)) out.push_back(&tool);
  }
  return out;
}

BackendSelection ask(BackendSelectionChoice choice, const std::string& requested, const ToolInfo& tool) {
  return backend_selection::Ask{choice, requested, tool};
}

}  // namespace

const std::string& buildNumberOf(const BackendAction& action) {
  return std::visit([](const auto& a) -> const std::string& { return a.buildNumber; }, action);
}

std::string BackendSelectionChoiceFuncs::scenario(BackendSelectionChoice choice) {
  switch (choice) {
    case BackendSelectionChoice::StopAndUpdate:
      return "only_stop";
    case BackendSelectionChoice::StopAndUpdateOrInstall:
      return "stop_or_install";
    case BackendSelectionChoice::UpdateOrInstall:
      return "update_or_install";
  }
  return "";
}

std::optional<BackendAction> BackendSelectionChoiceFuncs::resolve(BackendSelectionChoice choice,
                                                                  const std::string& decision,
                                                                  const std::string& requestedBuild,
                                                                  const ToolInfo& toolInfo) {
  const bool stopsRunning = choice != BackendSelectionChoice::UpdateOrInstall;
  if (decision == "update") return Update{requestedBuild, toolInfo.channelId, stopsRunning};
  if (decision == "install" && choice != BackendSelectionChoice::StopAndUpdate)
    return Install{requestedBuild};
  return std::nullopt;
}

BackendAction backend_selection::Ask::resolve(const std::string& decision) const {
  auto action = BackendSelectionChoiceFuncs::resolve(scenario, decision, requestedBuild, remoteTool);
  if (!action) {
    throw quill::util::IllegalStateException("Unsupported decision '" + decision + "' for " +
                                             quill::records::ValueText(scenario));
  }
  return *action;
}

BackendSelection BackendSelector::select(const BackendSelectionRequest& request,
                                         const std::vector<ToolInfo>& tools) {
  const std::string& requested = request.buildNumber;
  const bool force = request.forceRequestedBuild;
  log()->info("Selecting backend for " + requested + " (" + std::to_string(tools.size()) +
              " tools available)");
  log()->debug([&] {
    std::string line = "Available tools:";
    for (size_t i = 0; i < tools.size(); ++i)
      line += (i ? ", " : "") + std::string("\n\t- ") + text(tools[i]);
    return line;
  });
  for (const auto& tool : tools) {
    if (isEqualTo(tool, requested)) {
      log()->debug("Requested version found: " + text(tool));
      break;
    }
  }
  const auto sameMajor = filtered(
      tools, [&](const ToolInfo& t) { return BuildNumberUtils::sameMajorBuild(t.buildNumber, requested); });
  log()->debug("Found " + std::to_string(sameMajor.size()) + " same major tools");

  for (const ToolInfo* running : sameMajor) {
    if (!running->isRunning) continue;
    log()->debug("Running same major found: " + text(*running));
    if (isEqualTo(*running, requested) || (isNewerThan(*running, requested) && !force)) {
      return backend_selection::Resolved{UseRunning{running->buildNumber, running->channelId}};
    }
    return ask(BackendSelectionChoice::StopAndUpdate, requested, *running);
  }

  if (const ToolInfo* best = highestBuild(sameMajor)) {
    log()->debug("Same major to use or update: " + text(*best));
    if (isEqualTo(*best, requested) || (isNewerThan(*best, requested) && !force)) {
      return backend_selection::Resolved{LaunchInstalled{best->buildNumber, best->channelId}};
    }
    return backend_selection::Resolved{Update{requested, best->channelId, false}};
  }

  const ToolInfo* candidate =
      highestBuild(filtered(tools, [&](const ToolInfo& t) { return isOlderThan(t, requested); }));
  log()->debug("Candidate for update: " + text(candidate));
  if (!candidate) return backend_selection::Resolved{Install{requested}};
  return ask(candidate->isRunning ? BackendSelectionChoice::StopAndUpdateOrInstall
                                  : BackendSelectionChoice::UpdateOrInstall,
             requested, *candidate);
}

InstalledBackendSelection BackendSelector::selectInstalled(const std::string& toolId,
                                                           const std::string& channelId,
                                                           const std::vector<ToolInfo>& tools) {
  const ToolInfo* installation = nullptr;
  for (const auto& tool : tools) {
    if (tool.toolId == toolId && tool.channelId == channelId) {
      installation = &tool;
      break;
    }
  }
  if (!installation) return installed_backend_selection::NotFound{};
  if (installation->isRunning) {
    return installed_backend_selection::Resolved{
        UseRunning{installation->buildNumber, installation->channelId}};
  }
  for (const auto& tool : tools) {
    if (tool.toolId == toolId && tool.isRunning &&
        BuildNumberUtils::sameMajorBuild(tool.buildNumber, installation->buildNumber)) {
      return installed_backend_selection::Blocked{};
    }
  }
  return installed_backend_selection::Resolved{
      LaunchInstalled{installation->buildNumber, installation->channelId}};
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
