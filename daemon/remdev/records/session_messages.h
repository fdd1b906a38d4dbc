#pragma once
// The session protocol messages of the /rem-dev WebSocket routes: launch targets and light-launch
// decisions, the prepare-and-launch requests and answers, environment information, the client
// connection and deployment control messages. The prepare-and-launch families and the light-launch
// decision write "type" first and know only their listed variants; the others write it last and keep an
// unknown tag in `Unknown`. The SSH prompt records are those of the /ssh area: one type serves both.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/ssh/ws_model.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/tagged_record.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::remDev::ws {

using ssh::ws::PromptEvent;
using ssh::ws::PromptResponse;

// A progress fraction that compares by its bits, every NaN alike: 0.0 and -0.0 differ. Its JSON form is
// the number; NaN and infinities cannot be written.
struct ProgressFraction {
  double value = 0;
  bool operator==(const ProgressFraction& other) const;
};
void QuillText(std::string& out, const ProgressFraction& fraction);
int32_t QuillHash(const ProgressFraction& fraction);

// ---- launch targets and light-launch decisions ----

namespace launch_target {
REMDEV_TAGGED_RECORD_2(SshTarget, "ssh", std::string, connectionHandle, std::optional<std::string>, projectPath)
REMDEV_TAGGED_RECORD_2(WorkspaceTarget, "workspace", std::string, workspaceId, std::optional<int64_t>, connectionTimeoutMillis)
using Unknown = UnknownData;
}  // namespace launch_target
using RemDevLaunchTarget = std::variant<launch_target::SshTarget, launch_target::WorkspaceTarget, launch_target::Unknown>;

namespace light_launch_decision {
QUILL_SINGLETON_KIND(ForceLaunch, "ForceLaunch")
QUILL_SINGLETON_KIND(ForceSkip, "ForceSkip")
QUILL_SINGLETON_KIND(Undecided, "Undecided")
}  // namespace light_launch_decision
using LarkLightLaunchDecision =
    std::variant<light_launch_decision::ForceLaunch, light_launch_decision::ForceSkip, light_launch_decision::Undecided>;

// ---- environment information ----

namespace environment_info {
REMDEV_TAGGED_RECORD_3(SshEnvironmentInfo, "ssh", std::optional<std::string>, userName, std::string, hostName, std::optional<int32_t>, port)
using Unknown = UnknownData;
}  // namespace environment_info
using EnvironmentInfo = std::variant<environment_info::SshEnvironmentInfo, environment_info::Unknown>;

struct EnvironmentOpenProjects {
  std::string environmentId;
  std::vector<std::string> openProjects;
  bool operator==(const EnvironmentOpenProjects&) const = default;
};
QUILL_RECORD(EnvironmentOpenProjects, environmentId, openProjects)

// ---- prepare-and-launch requests (tag first, no catch-all) ----

namespace prepare_and_launch_request {
struct RemDevPrepareAndLaunchIdeStartRequest {
  static constexpr std::string_view kTag = "start";
  std::string toolId;
  std::string buildNumber;
  std::optional<std::string> frontendEelRoot;
  std::optional<LarkLightLaunchDecision> larkLightMode;
  RemDevLaunchTarget target;
  std::optional<bool> forceRequestedBuild;
  bool operator==(const RemDevPrepareAndLaunchIdeStartRequest&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchIdeStartRequest, toolId, buildNumber, frontendEelRoot, larkLightMode, target,
             forceRequestedBuild)
REMDEV_TAGGED_RECORD_1(RemDevPrepareAndLaunchAuthResponse, "authResponse", PromptResponse, response)
REMDEV_TAGGED_RECORD_1(RemDevPrepareAndLaunchIdeDecision, "decision", std::string, decision)
REMDEV_TAGGED_RECORD_1(RemDevPrepareAndLaunchStopBackendRequest, "stopBackend", std::string, channelId)
}  // namespace prepare_and_launch_request
using RemDevPrepareAndLaunchIdeRequest =
    std::variant<prepare_and_launch_request::RemDevPrepareAndLaunchAuthResponse,
                 prepare_and_launch_request::RemDevPrepareAndLaunchIdeDecision,
                 prepare_and_launch_request::RemDevPrepareAndLaunchIdeStartRequest,
                 prepare_and_launch_request::RemDevPrepareAndLaunchStopBackendRequest>;

// ---- prepare-and-launch answers (tag first, no catch-all) ----

namespace prepare_and_launch_response {
REMDEV_TAGGED_RECORD_1(RemDevPrepareAndLaunchEnvironmentInfo, "environmentInfo", EnvironmentInfo, info)
REMDEV_TAGGED_RECORD_2(RemDevPrepareAndLaunchIdeDeploymentKeyAssigned, "deployment-key", std::string, connectionHandle, std::string, toolId)
REMDEV_TAGGED_RECORD_1(RemDevPrepareAndLaunchAuthRequest, "authRequest", PromptEvent, event)
REMDEV_DECISION_QUESTION(RemDevPrepareAndLaunchIdeAsk, "ask")
REMDEV_BACKEND_OPERATION_STATE(RemDevPrepareAndLaunchIdeStateUpdate, "state", ProgressFraction)
REMDEV_FRONTEND_DOWNLOAD_STEP(FrontendDownloadProgress, "frontend-download-progress", ProgressFraction)
REMDEV_TAGGED_RECORD_2(RemDevPrepareAndLaunchIdeFinished, "finished", std::string, buildNumber, std::string, channelId)
REMDEV_FRONTEND_DOWNLOAD_FAILURE(FrontendDownloadError, "frontend-download-error")
REMDEV_TAGGED_RECORD_1(RemDevPrepareAndLaunchIdeError, "error", LaunchError, error)
}  // namespace prepare_and_launch_response
using RemDevPrepareAndLaunchIdeResponse =
    std::variant<prepare_and_launch_response::RemDevPrepareAndLaunchEnvironmentInfo,
                 prepare_and_launch_response::RemDevPrepareAndLaunchIdeDeploymentKeyAssigned,
                 prepare_and_launch_response::RemDevPrepareAndLaunchAuthRequest,
                 prepare_and_launch_response::RemDevPrepareAndLaunchIdeAsk,
                 prepare_and_launch_response::RemDevPrepareAndLaunchIdeStateUpdate,
                 prepare_and_launch_response::FrontendDownloadProgress,
                 prepare_and_launch_response::RemDevPrepareAndLaunchIdeFinished,
                 prepare_and_launch_response::FrontendDownloadError,
                 prepare_and_launch_response::RemDevPrepareAndLaunchIdeError>;

// ---- client connection messages ----

namespace client_to_daemon {
REMDEV_TAGGED_RECORD_1(AuthResponse, "authResponse", PromptResponse, response)
QUILL_SINGLETON_KIND(LaunchBackend, "launchBackend")
using Unknown = UnknownData;
}  // namespace client_to_daemon
using ClientToDaemonMessage = std::variant<client_to_daemon::AuthResponse, client_to_daemon::LaunchBackend, client_to_daemon::Unknown>;

namespace daemon_to_client {
REMDEV_TAGGED_RECORD_1(AuthRequest, "authRequest", PromptEvent, event)
REMDEV_TAGGED_RECORD_1(StatusReport, "status", StatusEvent, event)
REMDEV_TAGGED_RECORD_2(DeploymentInfo, "deploymentInfo", std::string, connectionHandle, std::string, toolId)
REMDEV_TAGGED_RECORD_2(HostEnvironmentInfo, "hostEnvironmentInfo", std::string, environmentName, EnvironmentInfo, environmentInfo)
REMDEV_TAGGED_RECORD_1(JoinLink, "joinLink", std::string, link)
struct BackendDeployStages {
  static constexpr std::string_view kTag = "backendDeployStages";
  REMDEV_DEPLOY_STAGE_TIMES
  bool operator==(const BackendDeployStages&) const = default;
};
QUILL_RECORD(BackendDeployStages, REMDEV_DEPLOY_STAGE_TIME_NAMES)
QUILL_SINGLETON_KIND(FocusRequest, "focusRequest")
QUILL_SINGLETON_KIND(Disconnect, "disconnect")
using Unknown = UnknownData;
}  // namespace daemon_to_client
using DaemonToClientMessage =
    std::variant<daemon_to_client::AuthRequest, daemon_to_client::StatusReport, daemon_to_client::DeploymentInfo,
                 daemon_to_client::HostEnvironmentInfo, daemon_to_client::JoinLink, daemon_to_client::BackendDeployStages,
                 daemon_to_client::FocusRequest, daemon_to_client::Disconnect, daemon_to_client::Unknown>;

// ---- deployment control messages ----

namespace deployment_control_command {
REMDEV_TAGGED_RECORD_1(ControlAuthResponse, "authResponse", PromptResponse, response)
REMDEV_TAGGED_RECORD_2(ControlDecision, "decision", std::string, askId, std::string, decision)
REMDEV_TAGGED_RECORD_1(ControlStopBackend, "stopBackend", std::string, channelId)
QUILL_SINGLETON_KIND(ControlCancel, "cancel")
using Unknown = UnknownData;
}  // namespace deployment_control_command
using DeploymentControlCommand =
    std::variant<deployment_control_command::ControlAuthResponse, deployment_control_command::ControlDecision,
                 deployment_control_command::ControlStopBackend, deployment_control_command::ControlCancel,
                 deployment_control_command::Unknown>;

namespace deployment_control_event {
REMDEV_TAGGED_RECORD_1(ControlAuthRequest, "authRequest", PromptEvent, event)
struct ControlAsk {
  static constexpr std::string_view kTag = "ask";
  std::string askId;
  std::string scenario;
  std::string ideName;
  std::string buildNumber;
  bool operator==(const ControlAsk&) const = default;
};
QUILL_RECORD(ControlAsk, askId, scenario, ideName, buildNumber)
REMDEV_TAGGED_RECORD_1(ControlAskWithdrawn, "askWithdrawn", std::string, askId)
using Unknown = UnknownData;
}  // namespace deployment_control_event
using DeploymentControlEvent =
    std::variant<deployment_control_event::ControlAuthRequest, deployment_control_event::ControlAsk,
                 deployment_control_event::ControlAskWithdrawn, deployment_control_event::Unknown>;

}  // namespace app::daemon::endpoints::remDev::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<remDev::ws::LarkLightLaunchDecision> = true;
template <>
inline constexpr bool kTagFirst<remDev::ws::RemDevPrepareAndLaunchIdeRequest> = true;
template <>
inline constexpr bool kTagFirst<remDev::ws::RemDevPrepareAndLaunchIdeResponse> = true;

template <>
struct JsonCodec<remDev::ws::ProgressFraction> {
  static JsonTree encode(const Json& json, const remDev::ws::ProgressFraction& v) { return json.toTree(v.value); }
  static remDev::ws::ProgressFraction decode(const Json& json, const JsonTree& t) { return {json.fromTree<double>(t)}; }
};
}  // namespace app::daemon::endpoints::runtime::shared
