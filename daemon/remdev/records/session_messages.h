#pragma once
// The session protocol messages of the /rem-dev WebSocket routes: launch targets and light-launch
// decisions, the prepare-and-launch requests and answers, environment information, the client
// connection and deployment control messages. The prepare-and-launch families and the light-launch
// decision write "type" first and know only their listed variants; the others write it last and keep an
// unknown tag in `Unknown`. The SSH prompt records are those of the /ssh area: one type serves both.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/ssh/ws_model.h"
#include "daemon/remdev/records/progress_messages.h"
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
struct SshTarget {
  static constexpr std::string_view kTag = "ssh";
  std::string connectionHandle;
  std::optional<std::string> projectPath;
  bool operator==(const SshTarget&) const = default;
};
QUILL_RECORD(SshTarget, connectionHandle, projectPath)
struct WorkspaceTarget {
  static constexpr std::string_view kTag = "workspace";
  std::string workspaceId;
  std::optional<int64_t> connectionTimeoutMillis;
  bool operator==(const WorkspaceTarget&) const = default;
};
QUILL_RECORD(WorkspaceTarget, workspaceId, connectionTimeoutMillis)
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
struct SshEnvironmentInfo {
  static constexpr std::string_view kTag = "ssh";
  std::optional<std::string> userName;
  std::string hostName;
  std::optional<int32_t> port;
  bool operator==(const SshEnvironmentInfo&) const = default;
};
QUILL_RECORD(SshEnvironmentInfo, userName, hostName, port)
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
struct RemDevPrepareAndLaunchAuthResponse {
  static constexpr std::string_view kTag = "authResponse";
  PromptResponse response;
  bool operator==(const RemDevPrepareAndLaunchAuthResponse&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchAuthResponse, response)
struct RemDevPrepareAndLaunchIdeDecision {
  static constexpr std::string_view kTag = "decision";
  std::string decision;
  bool operator==(const RemDevPrepareAndLaunchIdeDecision&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchIdeDecision, decision)
struct RemDevPrepareAndLaunchStopBackendRequest {
  static constexpr std::string_view kTag = "stopBackend";
  std::string channelId;
  bool operator==(const RemDevPrepareAndLaunchStopBackendRequest&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchStopBackendRequest, channelId)
}  // namespace prepare_and_launch_request
using RemDevPrepareAndLaunchIdeRequest =
    std::variant<prepare_and_launch_request::RemDevPrepareAndLaunchAuthResponse,
                 prepare_and_launch_request::RemDevPrepareAndLaunchIdeDecision,
                 prepare_and_launch_request::RemDevPrepareAndLaunchIdeStartRequest,
                 prepare_and_launch_request::RemDevPrepareAndLaunchStopBackendRequest>;

// ---- prepare-and-launch answers (tag first, no catch-all) ----

namespace prepare_and_launch_response {
struct RemDevPrepareAndLaunchEnvironmentInfo {
  static constexpr std::string_view kTag = "environmentInfo";
  EnvironmentInfo info;
  bool operator==(const RemDevPrepareAndLaunchEnvironmentInfo&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchEnvironmentInfo, info)
struct RemDevPrepareAndLaunchIdeDeploymentKeyAssigned {
  static constexpr std::string_view kTag = "deployment-key";
  std::string connectionHandle;
  std::string toolId;
  bool operator==(const RemDevPrepareAndLaunchIdeDeploymentKeyAssigned&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchIdeDeploymentKeyAssigned, connectionHandle, toolId)
struct RemDevPrepareAndLaunchAuthRequest {
  static constexpr std::string_view kTag = "authRequest";
  PromptEvent event;
  bool operator==(const RemDevPrepareAndLaunchAuthRequest&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchAuthRequest, event)
REMDEV_DECISION_QUESTION(RemDevPrepareAndLaunchIdeAsk, "ask")
REMDEV_BACKEND_OPERATION_STATE(RemDevPrepareAndLaunchIdeStateUpdate, "state", ProgressFraction)
REMDEV_FRONTEND_DOWNLOAD_STEP(FrontendDownloadProgress, "frontend-download-progress", ProgressFraction)
struct RemDevPrepareAndLaunchIdeFinished {
  static constexpr std::string_view kTag = "finished";
  std::string buildNumber;
  std::string channelId;
  bool operator==(const RemDevPrepareAndLaunchIdeFinished&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchIdeFinished, buildNumber, channelId)
REMDEV_FRONTEND_DOWNLOAD_FAILURE(FrontendDownloadError, "frontend-download-error")
struct RemDevPrepareAndLaunchIdeError {
  static constexpr std::string_view kTag = "error";
  LaunchError error;
  bool operator==(const RemDevPrepareAndLaunchIdeError&) const = default;
};
QUILL_RECORD(RemDevPrepareAndLaunchIdeError, error)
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
struct AuthResponse {
  static constexpr std::string_view kTag = "authResponse";
  PromptResponse response;
  bool operator==(const AuthResponse&) const = default;
};
QUILL_RECORD(AuthResponse, response)
QUILL_SINGLETON_KIND(LaunchBackend, "launchBackend")
using Unknown = UnknownData;
}  // namespace client_to_daemon
using ClientToDaemonMessage = std::variant<client_to_daemon::AuthResponse, client_to_daemon::LaunchBackend, client_to_daemon::Unknown>;

namespace daemon_to_client {
struct AuthRequest {
  static constexpr std::string_view kTag = "authRequest";
  PromptEvent event;
  bool operator==(const AuthRequest&) const = default;
};
QUILL_RECORD(AuthRequest, event)
struct StatusReport {
  static constexpr std::string_view kTag = "status";
  StatusEvent event;
  bool operator==(const StatusReport&) const = default;
};
QUILL_RECORD(StatusReport, event)
struct DeploymentInfo {
  static constexpr std::string_view kTag = "deploymentInfo";
  std::string connectionHandle;
  std::string toolId;
  bool operator==(const DeploymentInfo&) const = default;
};
QUILL_RECORD(DeploymentInfo, connectionHandle, toolId)
struct HostEnvironmentInfo {
  static constexpr std::string_view kTag = "hostEnvironmentInfo";
  std::string environmentName;
  EnvironmentInfo environmentInfo;
  bool operator==(const HostEnvironmentInfo&) const = default;
};
QUILL_RECORD(HostEnvironmentInfo, environmentName, environmentInfo)
struct JoinLink {
  static constexpr std::string_view kTag = "joinLink";
  std::string link;
  bool operator==(const JoinLink&) const = default;
};
QUILL_RECORD(JoinLink, link)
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
struct ControlAuthResponse {
  static constexpr std::string_view kTag = "authResponse";
  PromptResponse response;
  bool operator==(const ControlAuthResponse&) const = default;
};
QUILL_RECORD(ControlAuthResponse, response)
struct ControlDecision {
  static constexpr std::string_view kTag = "decision";
  std::string askId;
  std::string decision;
  bool operator==(const ControlDecision&) const = default;
};
QUILL_RECORD(ControlDecision, askId, decision)
struct ControlStopBackend {
  static constexpr std::string_view kTag = "stopBackend";
  std::string channelId;
  bool operator==(const ControlStopBackend&) const = default;
};
QUILL_RECORD(ControlStopBackend, channelId)
QUILL_SINGLETON_KIND(ControlCancel, "cancel")
using Unknown = UnknownData;
}  // namespace deployment_control_command
using DeploymentControlCommand =
    std::variant<deployment_control_command::ControlAuthResponse, deployment_control_command::ControlDecision,
                 deployment_control_command::ControlStopBackend, deployment_control_command::ControlCancel,
                 deployment_control_command::Unknown>;

namespace deployment_control_event {
struct ControlAuthRequest {
  static constexpr std::string_view kTag = "authRequest";
  PromptEvent event;
  bool operator==(const ControlAuthRequest&) const = default;
};
QUILL_RECORD(ControlAuthRequest, event)
struct ControlAsk {
  static constexpr std::string_view kTag = "ask";
  std::string askId;
  std::string scenario;
  std::string ideName;
  std::string buildNumber;
  bool operator==(const ControlAsk&) const = default;
};
QUILL_RECORD(ControlAsk, askId, scenario, ideName, buildNumber)
struct ControlAskWithdrawn {
  static constexpr std::string_view kTag = "askWithdrawn";
  std::string askId;
  bool operator==(const ControlAskWithdrawn&) const = default;
};
QUILL_RECORD(ControlAskWithdrawn, askId)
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
