#include "daemon/endpoints/remdev/ws_conversions.h"

#include "daemon/remdev/agentlink/overloaded.h"
#include "kernel/base/record.h"

namespace app::daemon::endpoints::remDev::server {

namespace {

using detail::Overloaded;
namespace bs = deploy::status::backend_status;
namespace ds = deploy::status::deployment_state;
namespace ft = agent_failure_type;
namespace se = ws::status_event;
namespace pr = ws::prepare_and_launch_response;

ws::StatusEvent failureStatus(const AgentFailureType& type) {
  return std::visit(Overloaded{
                        [](const ft::Unknown&) -> ws::StatusEvent { return se::ConnectionFailed{"Agent deployment failure"}; },
                        [](const ft::AgentDroppedConnection&) -> ws::StatusEvent { return se::AgentDroppedConnection{}; },
                        [](const ft::AuthenticationFailure&) -> ws::StatusEvent { return se::AuthenticationError{std::nullopt}; },
                        [](const ft::SshKeyPermissionDenied& f) -> ws::StatusEvent { return se::AuthenticationError{f.keyPath}; },
                        // The problem stays in the daemon's log; the client is told the executable's path only.
                        [](const ft::SshExecutableError& f) -> ws::StatusEvent { return se::SshExecutableError{f.path}; },
                        [](const ft::NoRouteToHost&) -> ws::StatusEvent { return se::NoRouteToHost{}; },
                    },
                    type);
}

std::string optionalText(const std::optional<bool>& value) {
  if (!value) return "null";
  return *value ? "true" : "false";
}

}  // namespace

const std::shared_ptr<app::logger::TaggedLogger>& DaemonRemDevWsApiServerImplFuncs::logger() {
  static const auto log = app::logger::taggedLogger("DaemonRemDevWsApiServerImpl");
  return log;
}

ws::StatusEvent DaemonRemDevWsApiServerImplFuncs::toStatusEvent(const deploy::status::BackendStatus& status) {
  return std::visit(Overloaded{
                        [](const bs::AgentConnecting&) -> ws::StatusEvent { return se::NoProblem{}; },
                        [](const bs::Running&) -> ws::StatusEvent { return se::NoProblem{}; },
                        [](const bs::NotRunning&) -> ws::StatusEvent { return se::BackendNotRunning{}; },
                        [](const bs::AgentConnectionFailure& f) { return failureStatus(f.type); },
                    },
                    status);
}

ws::AgentDeploymentEvent DaemonRemDevWsApiServerImplFuncs::toDeploymentEvent(AgentDeploymentStage stage) {
  namespace ev = ws::agent_deployment_event;
  switch (stage) {
    case AgentDeploymentStage::Connecting: return ev::Connecting{};
    case AgentDeploymentStage::Deploying: return ev::Deploying{};
    case AgentDeploymentStage::Checking: return ev::Checking{};
    case AgentDeploymentStage::Connected: return ev::Connected{};
    case AgentDeploymentStage::Failed: return ev::Failed{};
  }
  return ev::Failed{};
}

ws::AgentDeploymentEvent DaemonRemDevWsApiServerImplFuncs::toDeploymentEvent(const std::optional<AgentDeploymentStage>& stage) {
  if (!stage) return ws::agent_deployment_event::Idle{};
  return toDeploymentEvent(*stage);
}

ws::EnvironmentInfo DaemonRemDevWsApiServerImplFuncs::toEnvironmentInfo(const app::daemon::openssh::ConnectionInfo& connection) {
  return ws::environment_info::SshEnvironmentInfo{connection.userName, connection.host, connection.port};
}

std::string DaemonRemDevWsApiServerImplFuncs::presentableName(const app::daemon::openssh::ConnectionInfo& connection) {
  if (connection.userName) return *connection.userName + "@" + connection.host;
  return connection.host;
}

ws::DeploymentControlEvent DaemonRemDevWsApiServerImplFuncs::toWire(const control::ControlEvent& event) {
  namespace ce = control::control_event;
  namespace we = ws::deployment_control_event;
  return std::visit(Overloaded{
                        [](const ce::Ask& a) -> ws::DeploymentControlEvent {
                          return we::ControlAsk{a.askId, a.scenario, a.ideName, a.buildNumber};
                        },
                        [](const ce::AskWithdrawn& a) -> ws::DeploymentControlEvent { return we::ControlAskWithdrawn{a.askId}; },
                        // The control channel already carries the prompt in its wire form.
                        [](const ce::Prompt& p) -> ws::DeploymentControlEvent { return we::ControlAuthRequest{p.event}; },
                    },
                    event);
}

std::optional<ws::RemDevPrepareAndLaunchIdeResponse> DaemonRemDevWsApiServerImplFuncs::toLegacyMessage(
    const deploy::status::BackendDeploymentState& state, const std::string& requestedBuildNumber) {
  using Answer = std::optional<ws::RemDevPrepareAndLaunchIdeResponse>;
  auto fraction = [](const std::optional<double>& p) -> std::optional<ws::ProgressFraction> {
    if (!p) return std::nullopt;
    return ws::ProgressFraction{*p};
  };
  return std::visit(Overloaded{
                        [](const ds::Idle&) -> Answer { return std::nullopt; },
                        [](const ds::Preparing&) -> Answer { return std::nullopt; },
                        [](const ds::AwaitingDecision&) -> Answer { return std::nullopt; },
                        [&](const ds::InProgress& s) -> Answer {
                          return pr::RemDevPrepareAndLaunchIdeStateUpdate{s.channelId, s.toolId, s.version,
                                                                          s.buildNumber, s.state, fraction(s.progress)};
                        },
                        [&](const ds::DownloadingFrontend& s) -> Answer {
                          return pr::FrontendDownloadProgress{s.buildNumber, s.step, fraction(s.progress)};
                        },
                        [](const ds::Finished& s) -> Answer { return pr::RemDevPrepareAndLaunchIdeFinished{s.buildNumber, s.channelId}; },
                        [&](const ds::Failed& s) -> Answer {
                          if (s.frontendDownloadError) {
                            return pr::FrontendDownloadError{s.buildNumber.value_or(requestedBuildNumber), *s.frontendDownloadError};
                          }
                          return pr::RemDevPrepareAndLaunchIdeError{s.error};
                        },
                    },
                    state);
}

std::string DaemonRemDevWsApiServerImplFuncs::requestInfo(
    const ws::prepare_and_launch_request::RemDevPrepareAndLaunchIdeStartRequest& request) {
  return "[toolId: " + request.toolId + ", buildNumber: " + request.buildNumber +
         ", forceRequestedBuild: " + optionalText(request.forceRequestedBuild) +
         ", target: " + quill::records::ValueText(request.target) + "]";
}

deploy::RemDevDeploymentRequest DaemonRemDevWsApiServerImplFuncs::toDeploymentRequest(
    const ws::prepare_and_launch_request::RemDevPrepareAndLaunchIdeStartRequest& request) {
  deploy::RemDevDeploymentRequest out;
  out.toolId = request.toolId;
  out.buildNumber = request.buildNumber;
  out.frontendEelRoot = request.frontendEelRoot;
  out.larkLightMode = deploy::RemDevDeploymentRequestFuncs::larkLightMode(request.larkLightMode);
  out.forceRequestedBuild = request.forceRequestedBuild.value_or(false);
  return out;
}

}  // namespace app::daemon::endpoints::remDev::server
