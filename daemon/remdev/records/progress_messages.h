#pragma once
// The progress and event messages of the /rem-dev WebSocket routes. Families with a catch-all write
// their tag "type" after the members and read an absent, null or unknown tag as `Unknown`, which keeps
// the whole object and is never written by the family. The frontend download and remote log collection
// events write "type" first and know only their listed members. Every member is required when reading,
// a nullable one as null, and always written. A member-less variant is one value with its bare name as
// text form.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The start and the end of the four stages of a backend deployment (download; verifying and unpacking;
// installing and configuring; launch) in milliseconds since the epoch, null where a stage did not begin
// or did not end: the members, and their names for QUILL_RECORD.
#define REMDEV_DEPLOY_STAGE_TIMES                        \
  std::optional<int64_t> downloadStartedAtMs;            \
  std::optional<int64_t> downloadFinishedAtMs;           \
  std::optional<int64_t> verifyingUnpackingStartedAtMs;  \
  std::optional<int64_t> verifyingUnpackingFinishedAtMs; \
  std::optional<int64_t> installingConfiguringStartedAtMs; \
  std::optional<int64_t> installingConfiguringFinishedAtMs; \
  std::optional<int64_t> launchStartedAtMs;              \
  std::optional<int64_t> launchFinishedAtMs;
#define REMDEV_DEPLOY_STAGE_TIME_NAMES                                                                     \
  downloadStartedAtMs, downloadFinishedAtMs, verifyingUnpackingStartedAtMs, verifyingUnpackingFinishedAtMs, \
      installingConfiguringStartedAtMs, installingConfiguringFinishedAtMs, launchStartedAtMs, launchFinishedAtMs

// Variants that several families carry with their own tags, each member required (a nullable one as null).
// A question about an installed backend that waits for a decision.
#define REMDEV_DECISION_QUESTION(Name, tag)           \
  struct Name {                                       \
    static constexpr std::string_view kTag = tag;     \
    std::string scenario;                             \
    std::string ideName;                              \
    std::string buildNumber;                          \
    bool operator==(const Name&) const = default;     \
  };                                                  \
  QUILL_RECORD(Name, scenario, ideName, buildNumber)
// The state of the tool agent's operation on the backend, with the progress of its current step.
#define REMDEV_BACKEND_OPERATION_STATE(Name, tag, Progress)                  \
  struct Name {                                                              \
    static constexpr std::string_view kTag = tag;                            \
    std::optional<std::string> channelId;                                    \
    std::optional<std::string> toolId;                                       \
    std::optional<std::string> version;                                      \
    std::optional<std::string> buildNumber;                                  \
    DaemonChannelStateModel state;                                           \
    std::optional<Progress> progress;                                        \
    bool operator==(const Name&) const = default;                            \
  };                                                                         \
  QUILL_RECORD(Name, channelId, toolId, version, buildNumber, state, progress)
// A step of the thin-client download for a build, with the downloaded fraction where one is known.
#define REMDEV_FRONTEND_DOWNLOAD_STEP(Name, tag, Progress) \
  struct Name {                                          \
    static constexpr std::string_view kTag = tag;        \
    std::string buildNumber;                             \
    FrontendDownloadProgressStep step;                   \
    std::optional<Progress> progress;                    \
    bool operator==(const Name&) const = default;        \
  };                                                     \
  QUILL_RECORD(Name, buildNumber, step, progress)
// The failed thin-client download for a build, and why.
#define REMDEV_FRONTEND_DOWNLOAD_FAILURE(Name, tag)  \
  struct Name {                                      \
    static constexpr std::string_view kTag = tag;    \
    std::string buildNumber;                         \
    FrontendDownloadErrorType error;                 \
    bool operator==(const Name&) const = default;    \
  };                                                 \
  QUILL_RECORD(Name, buildNumber, error)

namespace app::daemon::endpoints::remDev::ws {

using runtime::shared::UnknownData;

// ---- agent deployment and channel states ----

namespace agent_deployment_event {
QUILL_SINGLETON_KIND(Idle, "idle")
QUILL_SINGLETON_KIND(Connecting, "connecting")
QUILL_SINGLETON_KIND(Deploying, "deploying")
QUILL_SINGLETON_KIND(Checking, "checking")
QUILL_SINGLETON_KIND(Connected, "connected")
QUILL_SINGLETON_KIND(Failed, "failed")
using Unknown = UnknownData;
}  // namespace agent_deployment_event
using AgentDeploymentEvent =
    std::variant<agent_deployment_event::Idle, agent_deployment_event::Connecting, agent_deployment_event::Deploying,
                 agent_deployment_event::Checking, agent_deployment_event::Connected, agent_deployment_event::Failed,
                 agent_deployment_event::Unknown>;

namespace daemon_channel_state {
QUILL_SINGLETON_KIND(NoMessage, "NoMessage")
QUILL_SINGLETON_KIND(Uploading, "Uploading")
QUILL_SINGLETON_KIND(Downloading, "Downloading")
QUILL_SINGLETON_KIND(Installing, "Installing")
QUILL_SINGLETON_KIND(Restarting, "Restarting")
QUILL_SINGLETON_KIND(Configuring, "Configuring")
QUILL_SINGLETON_KIND(Verifying, "Verifying")
QUILL_SINGLETON_KIND(ApplyingPatches, "ApplyingPatches")
QUILL_SINGLETON_KIND(Uninstalling, "Uninstalling")
QUILL_SINGLETON_KIND(Unpacking, "Unpacking")
QUILL_SINGLETON_KIND(Cancelling, "Cancelling")
QUILL_SINGLETON_KIND(UpdateBlocked, "UpdateBlocked")
using Unknown = UnknownData;
}  // namespace daemon_channel_state
using DaemonChannelStateModel =
    std::variant<daemon_channel_state::NoMessage, daemon_channel_state::Uploading, daemon_channel_state::Downloading,
                 daemon_channel_state::Installing, daemon_channel_state::Restarting, daemon_channel_state::Configuring,
                 daemon_channel_state::Verifying, daemon_channel_state::ApplyingPatches, daemon_channel_state::Uninstalling,
                 daemon_channel_state::Unpacking, daemon_channel_state::Cancelling, daemon_channel_state::UpdateBlocked,
                 daemon_channel_state::Unknown>;

// ---- frontend download errors and steps ----

namespace frontend_download_error {
struct ArchiveExtractionError {
  static constexpr std::string_view kTag = "archive-extraction-error";
  std::string archivePath;
  bool operator==(const ArchiveExtractionError&) const = default;
};
QUILL_RECORD(ArchiveExtractionError, archivePath)
struct ArchiveVerificationError {
  static constexpr std::string_view kTag = "archive-verification-error";
  std::string archivePath;
  bool operator==(const ArchiveVerificationError&) const = default;
};
QUILL_RECORD(ArchiveVerificationError, archivePath)
struct ArtifactNotFoundError {
  static constexpr std::string_view kTag = "artifact-not-found";
  std::string url;
  bool operator==(const ArtifactNotFoundError&) const = default;
};
QUILL_RECORD(ArtifactNotFoundError, url)
struct FileModificationError {
  static constexpr std::string_view kTag = "file-modification-error";
  std::string path;
  bool operator==(const FileModificationError&) const = default;
};
QUILL_RECORD(FileModificationError, path)
struct ManifestGenerationError {
  static constexpr std::string_view kTag = "manifest-generation-error";
  std::string path;
  bool operator==(const ManifestGenerationError&) const = default;
};
QUILL_RECORD(ManifestGenerationError, path)
struct NetworkError {
  static constexpr std::string_view kTag = "network-error";
  std::string url;
  bool operator==(const NetworkError&) const = default;
};
QUILL_RECORD(NetworkError, url)
struct TimeoutError {
  static constexpr std::string_view kTag = "timeout";
  std::string url;
  bool operator==(const TimeoutError&) const = default;
};
QUILL_RECORD(TimeoutError, url)
QUILL_SINGLETON_KIND(UnexpectedError, "unexpected-error")
struct UnexpectedHttpStatusError {
  static constexpr std::string_view kTag = "http-error";
  std::string url;
  int32_t statusCode = 0;
  bool operator==(const UnexpectedHttpStatusError&) const = default;
};
QUILL_RECORD(UnexpectedHttpStatusError, url, statusCode)
struct UnsupportedArchiveFormatError {
  static constexpr std::string_view kTag = "unsupported-archive-format";
  std::string archivePath;
  bool operator==(const UnsupportedArchiveFormatError&) const = default;
};
QUILL_RECORD(UnsupportedArchiveFormatError, archivePath)
using Unknown = UnknownData;
}  // namespace frontend_download_error
using FrontendDownloadErrorType =
    std::variant<frontend_download_error::ArchiveExtractionError, frontend_download_error::ArchiveVerificationError,
                 frontend_download_error::ArtifactNotFoundError, frontend_download_error::FileModificationError,
                 frontend_download_error::ManifestGenerationError, frontend_download_error::NetworkError,
                 frontend_download_error::TimeoutError, frontend_download_error::UnexpectedError,
                 frontend_download_error::UnexpectedHttpStatusError, frontend_download_error::UnsupportedArchiveFormatError,
                 frontend_download_error::Unknown>;

namespace frontend_download_step {
QUILL_SINGLETON_KIND(CheckingExistingInstallationStep, "checking-existing-installation")
QUILL_SINGLETON_KIND(DownloadingArchiveStep, "downloading-archive")
QUILL_SINGLETON_KIND(VerifyingArchiveStep, "verifying-archive")
QUILL_SINGLETON_KIND(ExtractingArchiveStep, "extracting-archive")
using Unknown = UnknownData;
}  // namespace frontend_download_step
using FrontendDownloadProgressStep =
    std::variant<frontend_download_step::CheckingExistingInstallationStep, frontend_download_step::DownloadingArchiveStep,
                 frontend_download_step::VerifyingArchiveStep, frontend_download_step::ExtractingArchiveStep,
                 frontend_download_step::Unknown>;

// ---- launch error causes ----

namespace launch_error_cause {
struct NotEnoughDiskSpace {
  static constexpr std::string_view kTag = "notEnoughDiskSpace";
  int64_t requiredBytes = 0;
  int64_t availableBytes = 0;
  std::optional<std::string> path;
  bool operator==(const NotEnoughDiskSpace&) const = default;
};
QUILL_RECORD(NotEnoughDiskSpace, requiredBytes, availableBytes, path)
struct DownloadFailed {
  static constexpr std::string_view kTag = "downloadFailed";
  std::string url;
  std::optional<std::string> reason;
  bool operator==(const DownloadFailed&) const = default;
};
QUILL_RECORD(DownloadFailed, url, reason)
QUILL_SINGLETON_KIND(VerificationFailed, "verificationFailed")
QUILL_SINGLETON_KIND(NoInstallationDirectory, "noInstallationDirectory")
struct CannotWriteFiles {
  static constexpr std::string_view kTag = "cannotWriteFiles";
  std::string path;
  bool operator==(const CannotWriteFiles&) const = default;
};
QUILL_RECORD(CannotWriteFiles, path)
struct CannotRemoveFiles {
  static constexpr std::string_view kTag = "cannotRemoveFiles";
  std::string path;
  bool operator==(const CannotRemoveFiles&) const = default;
};
QUILL_RECORD(CannotRemoveFiles, path)
QUILL_SINGLETON_KIND(ExtractionFailed, "extractionFailed")
struct TemporaryDirectoryFailed {
  static constexpr std::string_view kTag = "temporaryDirectoryFailed";
  std::optional<std::string> reason;
  bool operator==(const TemporaryDirectoryFailed&) const = default;
};
QUILL_RECORD(TemporaryDirectoryFailed, reason)
struct BuildNotFound {
  static constexpr std::string_view kTag = "buildNotFound";
  std::string toolId;
  std::string buildNumber;
  std::optional<std::string> reason;
  bool operator==(const BuildNotFound&) const = default;
};
QUILL_RECORD(BuildNotFound, toolId, buildNumber, reason)
struct ToolNotFound {
  static constexpr std::string_view kTag = "toolNotFound";
  std::string channelId;
  bool operator==(const ToolNotFound&) const = default;
};
QUILL_RECORD(ToolNotFound, channelId)
struct ToolRunning {
  static constexpr std::string_view kTag = "toolRunning";
  std::optional<std::string> toolName;
  std::optional<std::string> version;
  bool operator==(const ToolRunning&) const = default;
};
QUILL_RECORD(ToolRunning, toolName, version)
struct ChannelBusy {
  static constexpr std::string_view kTag = "channelBusy";
  std::string status;
  bool operator==(const ChannelBusy&) const = default;
};
QUILL_RECORD(ChannelBusy, status)
QUILL_SINGLETON_KIND(ManagedByHostProvisioning, "managedByHostProvisioning")
QUILL_SINGLETON_KIND(Cancelled, "cancelled")
struct ReadinessTimeout {
  static constexpr std::string_view kTag = "readinessTimeout";
  int64_t timeoutSeconds = 0;
  bool operator==(const ReadinessTimeout&) const = default;
};
QUILL_RECORD(ReadinessTimeout, timeoutSeconds)
QUILL_SINGLETON_KIND(StatusStreamClosed, "statusStreamClosed")
QUILL_SINGLETON_KIND(InstallationNotFound, "installationNotFound")
QUILL_SINGLETON_KIND(InstallationBlocked, "installationBlocked")
QUILL_SINGLETON_KIND(LaunchTimeout, "launchTimeout")
QUILL_SINGLETON_KIND(ProcessExited, "processExited")
struct ProcessFailed {
  static constexpr std::string_view kTag = "processFailed";
  std::optional<std::string> reason;
  bool operator==(const ProcessFailed&) const = default;
};
QUILL_RECORD(ProcessFailed, reason)
QUILL_SINGLETON_KIND(StopTimeout, "stopTimeout")
struct Unclassified {
  static constexpr std::string_view kTag = "unclassified";
  std::optional<std::string> reason;
  bool operator==(const Unclassified&) const = default;
};
QUILL_RECORD(Unclassified, reason)
using Unknown = UnknownData;
}  // namespace launch_error_cause
using LaunchErrorCause =
    std::variant<launch_error_cause::NotEnoughDiskSpace, launch_error_cause::DownloadFailed,
                 launch_error_cause::VerificationFailed, launch_error_cause::NoInstallationDirectory,
                 launch_error_cause::CannotWriteFiles, launch_error_cause::CannotRemoveFiles,
                 launch_error_cause::ExtractionFailed, launch_error_cause::TemporaryDirectoryFailed,
                 launch_error_cause::BuildNotFound, launch_error_cause::ToolNotFound, launch_error_cause::ToolRunning,
                 launch_error_cause::ChannelBusy, launch_error_cause::ManagedByHostProvisioning,
                 launch_error_cause::Cancelled, launch_error_cause::ReadinessTimeout, launch_error_cause::StatusStreamClosed,
                 launch_error_cause::InstallationNotFound, launch_error_cause::InstallationBlocked,
                 launch_error_cause::LaunchTimeout, launch_error_cause::ProcessExited, launch_error_cause::ProcessFailed,
                 launch_error_cause::StopTimeout, launch_error_cause::Unclassified, launch_error_cause::Unknown>;

// ---- SSH executable problems ----

namespace ssh_executable_problem {
struct FailureExitCode {
  static constexpr std::string_view kTag = "failureExitCode";
  int32_t exitCode = 0;
  bool operator==(const FailureExitCode&) const = default;
};
QUILL_RECORD(FailureExitCode, exitCode)
QUILL_SINGLETON_KIND(FileNotFound, "fileNotFound")
struct Generic {
  static constexpr std::string_view kTag = "generic";
  std::optional<std::string> message;
  bool operator==(const Generic&) const = default;
};
QUILL_RECORD(Generic, message)
QUILL_SINGLETON_KIND(UnexpectedOutput, "unexpectedOutput")
using Unknown = UnknownData;
}  // namespace ssh_executable_problem
using SshExecutableProblemWS =
    std::variant<ssh_executable_problem::FailureExitCode, ssh_executable_problem::FileNotFound,
                 ssh_executable_problem::Generic, ssh_executable_problem::UnexpectedOutput, ssh_executable_problem::Unknown>;

// ---- launch errors ----

namespace launch_error {
QUILL_SINGLETON_KIND(AgentDroppedConnection, "agentDroppedConnection")
struct AuthenticationError {
  static constexpr std::string_view kTag = "authError";
  std::optional<std::string> deniedKeyPath;
  bool operator==(const AuthenticationError&) const = default;
};
QUILL_RECORD(AuthenticationError, deniedKeyPath)
// A failed operation on the backend: a sentence naming what failed, and its classified cause if any.
#define REMDEV_BACKEND_ERROR(Name, tag)                \
  struct Name {                                        \
    static constexpr std::string_view kTag = tag;      \
    std::optional<std::string> reason;                 \
    std::optional<LaunchErrorCause> cause;             \
    bool operator==(const Name&) const = default;      \
  };                                                   \
  QUILL_RECORD(Name, reason, cause)
REMDEV_BACKEND_ERROR(BackendInstallError, "install")
REMDEV_BACKEND_ERROR(BackendLaunchError, "launch")
REMDEV_BACKEND_ERROR(BackendStopError, "stop")
REMDEV_BACKEND_ERROR(BackendUpdateError, "update")
QUILL_SINGLETON_KIND(Cancelled, "cancelled")
struct GenericLaunchError {
  static constexpr std::string_view kTag = "generic";
  std::optional<std::string> message;
  bool operator==(const GenericLaunchError&) const = default;
};
QUILL_RECORD(GenericLaunchError, message)
QUILL_SINGLETON_KIND(NoRouteToHost, "noRouteToHost")
struct SshExecutableError {
  static constexpr std::string_view kTag = "sshExecutableError";
  std::string path;
  SshExecutableProblemWS problem;
  bool operator==(const SshExecutableError&) const = default;
};
QUILL_RECORD(SshExecutableError, path, problem)
QUILL_SINGLETON_KIND(WorkspaceNotFoundError, "workspaceNotFound")
using Unknown = UnknownData;
}  // namespace launch_error
using LaunchError =
    std::variant<launch_error::AgentDroppedConnection, launch_error::AuthenticationError, launch_error::BackendInstallError,
                 launch_error::BackendLaunchError, launch_error::BackendStopError, launch_error::BackendUpdateError,
                 launch_error::Cancelled, launch_error::GenericLaunchError, launch_error::NoRouteToHost,
                 launch_error::SshExecutableError, launch_error::WorkspaceNotFoundError, launch_error::Unknown>;

// ---- backend deployment events ----

namespace backend_deployment_event {
QUILL_SINGLETON_KIND(DeploymentIdle, "idle")
struct DeploymentPreparing {
  static constexpr std::string_view kTag = "preparing";
  std::string buildNumber;
  bool operator==(const DeploymentPreparing&) const = default;
};
QUILL_RECORD(DeploymentPreparing, buildNumber)
REMDEV_DECISION_QUESTION(DeploymentAwaitingDecision, "awaiting-decision")
REMDEV_BACKEND_OPERATION_STATE(DeploymentProgress, "progress", double)
REMDEV_FRONTEND_DOWNLOAD_STEP(DeploymentFrontendDownload, "frontend-download", double)
struct DeploymentFinished {
  static constexpr std::string_view kTag = "finished";
  std::string buildNumber;
  std::string channelId;
  REMDEV_DEPLOY_STAGE_TIMES
  bool operator==(const DeploymentFinished&) const = default;
};
QUILL_RECORD(DeploymentFinished, buildNumber, channelId, REMDEV_DEPLOY_STAGE_TIME_NAMES)
struct DeploymentFailed {
  static constexpr std::string_view kTag = "failed";
  LaunchError error;
  std::optional<std::string> buildNumber;
  std::optional<FrontendDownloadErrorType> frontendDownloadError;
  bool operator==(const DeploymentFailed&) const = default;
};
QUILL_RECORD(DeploymentFailed, error, buildNumber, frontendDownloadError)
using Unknown = UnknownData;
}  // namespace backend_deployment_event
using BackendDeploymentEvent =
    std::variant<backend_deployment_event::DeploymentIdle, backend_deployment_event::DeploymentPreparing,
                 backend_deployment_event::DeploymentAwaitingDecision, backend_deployment_event::DeploymentProgress,
                 backend_deployment_event::DeploymentFrontendDownload, backend_deployment_event::DeploymentFinished,
                 backend_deployment_event::DeploymentFailed, backend_deployment_event::Unknown>;

// ---- connection status events ----

namespace status_event {
QUILL_SINGLETON_KIND(AgentDroppedConnection, "agentDroppedConnection")
struct AuthenticationError {
  static constexpr std::string_view kTag = "authError";
  std::optional<std::string> deniedKeyPath;
  bool operator==(const AuthenticationError&) const = default;
};
QUILL_RECORD(AuthenticationError, deniedKeyPath)
QUILL_SINGLETON_KIND(BackendNotRunning, "backend_not_running")
struct ConnectionFailed {
  static constexpr std::string_view kTag = "connection_failed";
  std::optional<std::string> details;
  bool operator==(const ConnectionFailed&) const = default;
};
QUILL_RECORD(ConnectionFailed, details)
QUILL_SINGLETON_KIND(ConnectionTimedOut, "connection_timed_out")
QUILL_SINGLETON_KIND(NoProblem, "no_problem")
QUILL_SINGLETON_KIND(NoRouteToHost, "noRouteToHost")
struct SshExecutableError {
  static constexpr std::string_view kTag = "sshExecutableError";
  std::string path;
  bool operator==(const SshExecutableError&) const = default;
};
QUILL_RECORD(SshExecutableError, path)
using Unknown = UnknownData;
}  // namespace status_event
using StatusEvent =
    std::variant<status_event::AgentDroppedConnection, status_event::AuthenticationError, status_event::BackendNotRunning,
                 status_event::ConnectionFailed, status_event::ConnectionTimedOut, status_event::NoProblem,
                 status_event::NoRouteToHost, status_event::SshExecutableError, status_event::Unknown>;

// ---- frontend download events (tag first, no catch-all) ----

namespace internal_frontend_download_event {
REMDEV_FRONTEND_DOWNLOAD_STEP(FrontendDownloadProgress, "frontend-download-progress", double)
struct FrontendDownloadFinished {
  static constexpr std::string_view kTag = "frontend-download-finished";
  std::string buildNumber;
  std::string installationPath;
  bool operator==(const FrontendDownloadFinished&) const = default;
};
QUILL_RECORD(FrontendDownloadFinished, buildNumber, installationPath)
REMDEV_FRONTEND_DOWNLOAD_FAILURE(FrontendDownloadError, "frontend-download-error")
}  // namespace internal_frontend_download_event
using InternalFrontendDownloadEvent =
    std::variant<internal_frontend_download_event::FrontendDownloadError,
                 internal_frontend_download_event::FrontendDownloadFinished,
                 internal_frontend_download_event::FrontendDownloadProgress>;

// ---- remote log collection events (tag first, no catch-all) ----

namespace remote_log_collection_event {
QUILL_SINGLETON_KIND(Error, "error")
struct Finished {
  static constexpr std::string_view kTag = "finished";
  std::string path;
  bool operator==(const Finished&) const = default;
};
QUILL_RECORD(Finished, path)
struct Progress {
  static constexpr std::string_view kTag = "progress";
  double progress = 0;
  bool operator==(const Progress&) const = default;
};
QUILL_RECORD(Progress, progress)
}  // namespace remote_log_collection_event
using RemoteLogCollectionEvent = std::variant<remote_log_collection_event::Error, remote_log_collection_event::Finished,
                                              remote_log_collection_event::Progress>;

}  // namespace app::daemon::endpoints::remDev::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<remDev::ws::InternalFrontendDownloadEvent> = true;
template <>
inline constexpr bool kTagFirst<remDev::ws::RemoteLogCollectionEvent> = true;
}  // namespace app::daemon::endpoints::runtime::shared
