#pragma once
// The values that the /rem-dev WebSocket operations build from the daemon's internal states: the
// connection status, the tool agent's deployment stage, the SSH host's description, control events, the
// prepare-and-launch answer form of a deployment state, and the prepare-and-launch start request as a
// deployment request. All conversions are pure. The operations of the area share one logger.

#include "applib/logger/logger.h"
#include "daemon/openssh/model.h"
#include "daemon/remdev/agentlink/failure_type.h"
#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/deployment_request.h"
#include "daemon/remdev/deploy/status/backend_status.h"
#include "daemon/remdev/deploy/status/deployment_state.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/session_messages.h"

#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server {

struct DaemonRemDevWsApiServerImplFuncs {
  // Tagged "DaemonRemDevWsApiServerImpl"; made on first use.
  static const std::shared_ptr<app::logger::TaggedLogger>& logger();

  static ws::StatusEvent toStatusEvent(const deploy::status::BackendStatus& status);
  static ws::AgentDeploymentEvent toDeploymentEvent(AgentDeploymentStage stage);
  // No stage (no client for the handle, or none set yet) reads as "idle".
  static ws::AgentDeploymentEvent toDeploymentEvent(const std::optional<AgentDeploymentStage>& stage);
  static ws::EnvironmentInfo toEnvironmentInfo(const app::daemon::openssh::ConnectionInfo& connection);
  // "user@host", or the host alone without a user name.
  static std::string presentableName(const app::daemon::openssh::ConnectionInfo& connection);

  static ws::DeploymentControlEvent toWire(const control::ControlEvent& event);
  // The prepare-and-launch answer of a state; none for the states that socket does not report
  // (idle, preparing, awaiting a decision). `requestedBuildNumber` stands in for a failure's missing build.
  static std::optional<ws::RemDevPrepareAndLaunchIdeResponse> toLegacyMessage(const deploy::status::BackendDeploymentState& state,
                                                                              const std::string& requestedBuildNumber);
  // The log text that names a prepare-and-launch run.
  static std::string requestInfo(const ws::prepare_and_launch_request::RemDevPrepareAndLaunchIdeStartRequest& request);
  static deploy::RemDevDeploymentRequest toDeploymentRequest(
      const ws::prepare_and_launch_request::RemDevPrepareAndLaunchIdeStartRequest& request);
};

}  // namespace app::daemon::endpoints::remDev::server
