#pragma once
// Where one deployment of an IDE backend stands, as the daemon sees it, and its two wire forms for
// clients. Finished and Failed are final: an attempt that holds one has ended.

#include "daemon/remdev/deploy/status/deploy_stages.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/session_messages.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server::deploy::status {

using deploy::BackendDeployStages;
using deploy::DeployStageInterval;
using ws::DaemonChannelStateModel;
using ws::FrontendDownloadErrorType;
using ws::FrontendDownloadProgressStep;
using ws::LaunchError;

namespace deployment_state {
QUILL_SINGLETON_KIND(Idle)
struct Preparing {
  std::string buildNumber;
  bool operator==(const Preparing&) const = default;
};
QUILL_RECORD(Preparing, buildNumber)
struct AwaitingDecision {
  std::string scenario;
  std::string ideName;
  std::string buildNumber;
  bool operator==(const AwaitingDecision&) const = default;
};
QUILL_RECORD(AwaitingDecision, scenario, ideName, buildNumber)
struct DownloadingFrontend {
  std::string buildNumber;
  FrontendDownloadProgressStep step;
  std::optional<double> progress;
  bool operator==(const DownloadingFrontend&) const = default;
};
QUILL_RECORD(DownloadingFrontend, buildNumber, step, progress)
// The tool agent's channel state while it installs, updates or launches the backend (the same members
// as the progress event).
REMDEV_BACKEND_OPERATION_STATE(InProgress, "inProgress", double)
struct Finished {
  std::string buildNumber;
  std::string channelId;
  std::optional<BackendDeployStages> stages;
  bool operator==(const Finished&) const = default;
};
QUILL_RECORD(Finished, buildNumber, channelId, stages)
struct Failed {
  LaunchError error;
  std::optional<std::string> buildNumber;
  std::optional<FrontendDownloadErrorType> frontendDownloadError;
  bool operator==(const Failed&) const = default;
};
QUILL_RECORD(Failed, error, buildNumber, frontendDownloadError)
}  // namespace deployment_state

using BackendDeploymentState =
    std::variant<deployment_state::Idle, deployment_state::Preparing, deployment_state::AwaitingDecision,
                 deployment_state::DownloadingFrontend, deployment_state::InProgress, deployment_state::Finished,
                 deployment_state::Failed>;

struct BackendDeploymentStateFuncs {
  // True for Finished and Failed.
  static bool isTerminal(const BackendDeploymentState& state);
};

// "archived IDE", or "archived IDE: " and the archive's file name (after the last "/" or backslash).
std::string archiveBuildNumberPlaceholder(const std::optional<std::string>& archivePath);

struct ConversionsFuncs {
  static ws::BackendDeploymentEvent toWire(const BackendDeploymentState& state);
  static ws::daemon_to_client::BackendDeployStages toClientWire(const BackendDeployStages& stages);
};

}  // namespace app::daemon::endpoints::remDev::server::deploy::status
