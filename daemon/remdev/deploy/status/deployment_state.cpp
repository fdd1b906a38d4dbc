#include "daemon/remdev/deploy/status/deployment_state.h"

namespace app::daemon::endpoints::remDev::server::deploy::status {

namespace event = ws::backend_deployment_event;
using namespace deployment_state;

bool BackendDeploymentStateFuncs::isTerminal(const BackendDeploymentState& state) {
  return std::holds_alternative<Finished>(state) || std::holds_alternative<Failed>(state);
}

std::string archiveBuildNumberPlaceholder(const std::optional<std::string>& archivePath) {
  constexpr std::string_view kPlaceholder = "archived IDE";
  if (!archivePath) return std::string(kPlaceholder);
  std::string_view name = *archivePath;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (const auto backslash = name.rfind('\\'); backslash != std::string_view::npos) name.remove_prefix(backslash + 1);
  if (name.empty()) return std::string(kPlaceholder);
  return std::string(kPlaceholder) + ": " + std::string(name);
}

namespace {

// The eight stage times by one rule: none without stages, without the interval, or (a finish) while open.
template <class Target>
void fillStageTimes(Target& out, const std::optional<BackendDeployStages>& stages) {
  if (!stages) return;
  const auto started = [](const std::optional<DeployStageInterval>& i) -> std::optional<int64_t> {
    if (!i) return std::nullopt;
    return i->startedAtMs;
  };
  const auto finished = [](const std::optional<DeployStageInterval>& i) -> std::optional<int64_t> {
    if (!i) return std::nullopt;
    return i->finishedAtMs;
  };
  out.downloadStartedAtMs = started(stages->download);
  out.downloadFinishedAtMs = finished(stages->download);
  out.verifyingUnpackingStartedAtMs = started(stages->verifyingUnpacking);
  out.verifyingUnpackingFinishedAtMs = finished(stages->verifyingUnpacking);
  out.installingConfiguringStartedAtMs = started(stages->installingConfiguring);
  out.installingConfiguringFinishedAtMs = finished(stages->installingConfiguring);
  out.launchStartedAtMs = started(stages->launch);
  out.launchFinishedAtMs = finished(stages->launch);
}

struct ToWire {
  ws::BackendDeploymentEvent operator()(const Idle&) const { return event::DeploymentIdle{}; }
  ws::BackendDeploymentEvent operator()(const Preparing& s) const { return event::DeploymentPreparing{s.buildNumber}; }
  ws::BackendDeploymentEvent operator()(const AwaitingDecision& s) const {
    return event::DeploymentAwaitingDecision{s.scenario, s.ideName, s.buildNumber};
  }
  ws::BackendDeploymentEvent operator()(const DownloadingFrontend& s) const {
    return event::DeploymentFrontendDownload{s.buildNumber, s.step, s.progress};
  }
  ws::BackendDeploymentEvent operator()(const InProgress& s) const {
    return event::DeploymentProgress{s.channelId, s.toolId, s.version, s.buildNumber, s.state, s.progress};
  }
  ws::BackendDeploymentEvent operator()(const Finished& s) const {
    event::DeploymentFinished out;
    out.buildNumber = s.buildNumber;
    out.channelId = s.channelId;
    fillStageTimes(out, s.stages);
    return out;
  }
  ws::BackendDeploymentEvent operator()(const Failed& s) const {
    return event::DeploymentFailed{s.error, s.buildNumber, s.frontendDownloadError};
  }
};

}  // namespace

ws::BackendDeploymentEvent ConversionsFuncs::toWire(const BackendDeploymentState& state) { return std::visit(ToWire{}, state); }

ws::daemon_to_client::BackendDeployStages ConversionsFuncs::toClientWire(const BackendDeployStages& stages) {
  ws::daemon_to_client::BackendDeployStages out;
  fillStageTimes(out, stages);
  return out;
}

}  // namespace app::daemon::endpoints::remDev::server::deploy::status
