/*
 * Declares the families as std::variant types over small tagged structs, each family in a
 * namespace of its own so that names such as `Cancelled` or `AuthenticationError` can recur with
 * different members. Families nest: channel states, download steps and errors, and launch errors
 * are members of the deployment events, and a launch error may in turn hold a cause or an SSH
 * problem. The order of declaration follows from that, innermost first. The shared macros name
 * these families unqualified, so they can be expanded only after the aliases exist. The closing
 * specializations choose the position of the tag for two of the families.
 */
#pragma once
// The progress and event messages of the /rem-dev WebSocket routes. Families with a catch-all write
// their tag "type" after the members and read an absent, null or unknown tag as `Unknown`, which keeps
// the whole object and is never written by the family. The frontend download and remote log collection
// events write "type" first and know only their listed members. Every member is required when reading,
// a nullable one as null, and always written. A member-less variant is one value with its bare name as
// text form.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/remdev/records/tagged_record.h"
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
// Must keep step with the members above: QUILL_RECORD knows just the names it is given, so a time
// added there needs its name here too. The list expands to plain comma-separated names and can
// therefore follow a record's own members in the same argument list.
#define REMDEV_DEPLOY_STAGE_TIME_NAMES                                                                     \
  downloadStartedAtMs, downloadFinishedAtMs, verifyingUnpackingStartedAtMs, verifyingUnpackingFinishedAtMs, \
      installingConfiguringStartedAtMs, installingConfiguringFinishedAtMs, launchStartedAtMs, launchFinishedAtMs

// Variants that several families carry with their own tags, each member required (a nullable one as null).
// A question about an installed backend that waits for a decision.
#define REMDEV_DECISION_QUESTION(Name, tag) \
  REMDEV_TAGGED_RECORD_3(Name, tag, std::string, scenario, std::string, ideName, std::string, buildNumber)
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
#define REMDEV_FRONTEND_DOWNLOAD_STEP(Name, tag, Progress)                                        \
  REMDEV_TAGGED_RECORD_3(Name, tag, std::string, buildNumber, FrontendDownloadProgressStep, step, \
                         std::optional<Progress>, progress)
// The failed thin-client download for a build, and why.
#define REMDEV_FRONTEND_DOWNLOAD_FAILURE(Name, tag) \
  REMDEV_TAGGED_RECORD_2(Name, tag, std::string, buildNumber, FrontendDownloadErrorType, error)

namespace app::daemon::endpoints::remDev::ws {

using runtime::shared::UnknownData;

// ---- agent deployment and channel states ----

namespace agent_deployment_event {
// No kind carries data, so an event is nothing but its tag: Idle is written as an object whose one
// field is "type" with the value "idle". `Unknown` is the same type in each family that has it, so
// a visitor branch for UnknownData cannot tell by type which family it came from. A
// default-constructed variant holds its first alternative, so moving Idle from the head of the
// list would change that value.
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
// These tags are capitalized like the type names, unlike the agent events above. They are the wire
// format, so respelling one makes a peer with the old list read it as `Unknown` instead of
// failing. The state is a required member of a backend operation, not an optional one; NoMessage
// is therefore an ordinary value that has to be sent, not a null. An unrecognized state leaves the
// event around it typed: a DeploymentProgress with the state "Paused" is still a
// DeploymentProgress, with `Unknown` inside.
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
// The tags do not follow from the type names: TimeoutError is "timeout" and
// UnexpectedHttpStatusError is "http-error", so look them up here. Member names differ too,
// `archivePath` for the three archive errors but `path` for file modification and manifest
// generation, and they are part of the format. A kind must be declared here and also listed in the
// variant below; one that is only declared can be neither held nor read by the family.
// UnexpectedError has no members, so it can pass on no detail.
REMDEV_TAGGED_RECORD_1(ArchiveExtractionError, "archive-extraction-error", std::string, archivePath)
REMDEV_TAGGED_RECORD_1(ArchiveVerificationError, "archive-verification-error", std::string, archivePath)
REMDEV_TAGGED_RECORD_1(ArtifactNotFoundError, "artifact-not-found", std::string, url)
REMDEV_TAGGED_RECORD_1(FileModificationError, "file-modification-error", std::string, path)
REMDEV_TAGGED_RECORD_1(ManifestGenerationError, "manifest-generation-error", std::string, path)
REMDEV_TAGGED_RECORD_1(NetworkError, "network-error", std::string, url)
REMDEV_TAGGED_RECORD_1(TimeoutError, "timeout", std::string, url)
QUILL_SINGLETON_KIND(UnexpectedError, "unexpected-error")
REMDEV_TAGGED_RECORD_2(UnexpectedHttpStatusError, "http-error", std::string, url, int32_t, statusCode)
REMDEV_TAGGED_RECORD_1(UnsupportedArchiveFormatError, "unsupported-archive-format", std::string, archivePath)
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
// A step says what is being done, not how far it has come; the fraction is a separate member
// beside it in the events that carry a step. Where no fraction is known, that member is sent as
// null and not left out. Deployment events and frontend download events share these steps, so a
// new one reaches both. Each can hold a step it does not recognize, because this family keeps its
// catch-all even inside an event family that has none.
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
// Three cases are easily confused. `Unclassified` is a value that can be sent, with an optional
// reason; `Unknown` arises when reading a tag that is not listed; and a null `cause` in a launch
// error means that no cause was given at all. Byte counts are 64-bit because 32 bits end at
// 2147483647, just under 2 GiB. ReadinessTimeout counts seconds while the stage times count
// milliseconds, so a value passed between them must be converted: 90 seconds are 90000 ms.
// `Cancelled` here is a different type from the launch error of that name, though both use the tag
// "cancelled".
REMDEV_TAGGED_RECORD_3(NotEnoughDiskSpace, "notEnoughDiskSpace", int64_t, requiredBytes, int64_t, availableBytes, std::optional<std::string>, path)
REMDEV_TAGGED_RECORD_2(DownloadFailed, "downloadFailed", std::string, url, std::optional<std::string>, reason)
QUILL_SINGLETON_KIND(VerificationFailed, "verificationFailed")
QUILL_SINGLETON_KIND(NoInstallationDirectory, "noInstallationDirectory")
REMDEV_TAGGED_RECORD_1(CannotWriteFiles, "cannotWriteFiles", std::string, path)
REMDEV_TAGGED_RECORD_1(CannotRemoveFiles, "cannotRemoveFiles", std::string, path)
QUILL_SINGLETON_KIND(ExtractionFailed, "extractionFailed")
REMDEV_TAGGED_RECORD_1(TemporaryDirectoryFailed, "temporaryDirectoryFailed", std::optional<std::string>, reason)
REMDEV_TAGGED_RECORD_3(BuildNotFound, "buildNotFound", std::string, toolId, std::string, buildNumber, std::optional<std::string>, reason)
REMDEV_TAGGED_RECORD_1(ToolNotFound, "toolNotFound", std::string, channelId)
REMDEV_TAGGED_RECORD_2(ToolRunning, "toolRunning", std::optional<std::string>, toolName, std::optional<std::string>, version)
REMDEV_TAGGED_RECORD_1(ChannelBusy, "channelBusy", std::string, status)
QUILL_SINGLETON_KIND(ManagedByHostProvisioning, "managedByHostProvisioning")
QUILL_SINGLETON_KIND(Cancelled, "cancelled")
REMDEV_TAGGED_RECORD_1(ReadinessTimeout, "readinessTimeout", int64_t, timeoutSeconds)
QUILL_SINGLETON_KIND(StatusStreamClosed, "statusStreamClosed")
QUILL_SINGLETON_KIND(InstallationNotFound, "installationNotFound")
QUILL_SINGLETON_KIND(InstallationBlocked, "installationBlocked")
QUILL_SINGLETON_KIND(LaunchTimeout, "launchTimeout")
QUILL_SINGLETON_KIND(ProcessExited, "processExited")
REMDEV_TAGGED_RECORD_1(ProcessFailed, "processFailed", std::optional<std::string>, reason)
QUILL_SINGLETON_KIND(StopTimeout, "stopTimeout")
REMDEV_TAGGED_RECORD_1(Unclassified, "unclassified", std::optional<std::string>, reason)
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
// `ExecutableProblemFuncs::toMessage` fills these from the OpenSSH layer's problem and initializes
// them by position, so a second member added to FailureExitCode or Generic has to be matched
// there. Generic's message may be null, and a reader must allow for a problem without text.
REMDEV_TAGGED_RECORD_1(FailureExitCode, "failureExitCode", int32_t, exitCode)
QUILL_SINGLETON_KIND(FileNotFound, "fileNotFound")
REMDEV_TAGGED_RECORD_1(Generic, "generic", std::optional<std::string>, message)
QUILL_SINGLETON_KIND(UnexpectedOutput, "unexpectedOutput")
using Unknown = UnknownData;
}  // namespace ssh_executable_problem
using SshExecutableProblemWS =
    std::variant<ssh_executable_problem::FailureExitCode, ssh_executable_problem::FileNotFound,
                 ssh_executable_problem::Generic, ssh_executable_problem::UnexpectedOutput, ssh_executable_problem::Unknown>;

// ---- launch errors ----

namespace launch_error {
// The four backend errors have the same members and differ by tag alone, so the tag is what tells
// a failed install from a failed launch, stop or update. Tags nest without clashing: an install
// that ran out of disk space has the outer tag "install" beside `reason` and `cause`, and
// "notEnoughDiskSpace" inside `cause`. Both members may be null at once, which leaves the tag as
// the sole information. In SshExecutableError, by contrast, the problem is required and has no
// null form.
QUILL_SINGLETON_KIND(AgentDroppedConnection, "agentDroppedConnection")
REMDEV_TAGGED_RECORD_1(AuthenticationError, "authError", std::optional<std::string>, deniedKeyPath)
// A failed operation on the backend: a sentence naming what failed, and its classified cause if any.
#define REMDEV_BACKEND_ERROR(Name, tag) \
  REMDEV_TAGGED_RECORD_2(Name, tag, std::optional<std::string>, reason, std::optional<LaunchErrorCause>, cause)
REMDEV_BACKEND_ERROR(BackendInstallError, "install")
REMDEV_BACKEND_ERROR(BackendLaunchError, "launch")
REMDEV_BACKEND_ERROR(BackendStopError, "stop")
REMDEV_BACKEND_ERROR(BackendUpdateError, "update")
QUILL_SINGLETON_KIND(Cancelled, "cancelled")
REMDEV_TAGGED_RECORD_1(GenericLaunchError, "generic", std::optional<std::string>, message)
QUILL_SINGLETON_KIND(NoRouteToHost, "noRouteToHost")
REMDEV_TAGGED_RECORD_2(SshExecutableError, "sshExecutableError", std::string, path, SshExecutableProblemWS, problem)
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
// Progress is a plain double here, so DeploymentProgress compares it numerically: a NaN makes an
// event unequal to itself, and 0.0 equals -0.0, unlike ProgressFraction, which compares bits.
// DeploymentFailed keeps the thin-client error beside `error`, not inside it; `error` is required,
// so a failed client download needs a launch error as well. Its build number may be null, whereas
// Preparing and Finished must name one.
QUILL_SINGLETON_KIND(DeploymentIdle, "idle")
REMDEV_TAGGED_RECORD_1(DeploymentPreparing, "preparing", std::string, buildNumber)
REMDEV_DECISION_QUESTION(DeploymentAwaitingDecision, "awaiting-decision")
REMDEV_BACKEND_OPERATION_STATE(DeploymentProgress, "progress", double)
REMDEV_FRONTEND_DOWNLOAD_STEP(DeploymentFrontendDownload, "frontend-download", double)
struct DeploymentFinished {
  // Spelled out by hand because the stage times arrive as ready-made declarations, not as the type
  // and name pairs that the tagged-record macros take. Being static, the tag takes no part in the
  // defaulted comparison.
  static constexpr std::string_view kTag = "finished";
  std::string buildNumber;
  std::string channelId;
  // Each expanded member brings its own semicolon, so none follows here. A stage's length can be
  // computed only where both ends are set: a start of 1000 and a finish of 4500 give 3500 ms,
  // while a start with a null finish gives none.
  REMDEV_DEPLOY_STAGE_TIMES
  bool operator==(const DeploymentFinished&) const = default;
};
// Passes ten names, the two above and the eight times. The tag is not among them, since the family
// writes it itself.
QUILL_RECORD(DeploymentFinished, buildNumber, channelId, REMDEV_DEPLOY_STAGE_TIME_NAMES)
REMDEV_TAGGED_RECORD_3(DeploymentFailed, "failed", LaunchError, error, std::optional<std::string>, buildNumber, std::optional<FrontendDownloadErrorType>, frontendDownloadError)
using Unknown = UnknownData;
}  // namespace backend_deployment_event
using BackendDeploymentEvent =
    std::variant<backend_deployment_event::DeploymentIdle, backend_deployment_event::DeploymentPreparing,
                 backend_deployment_event::DeploymentAwaitingDecision, backend_deployment_event::DeploymentProgress,
                 backend_deployment_event::DeploymentFrontendDownload, backend_deployment_event::DeploymentFinished,
                 backend_deployment_event::DeploymentFailed, backend_deployment_event::Unknown>;

// ---- connection status events ----

namespace status_event {
// Two spellings are mixed on the wire: "backend_not_running" and its like use underscores, while
// "authError", "noRouteToHost", "agentDroppedConnection" and "sshExecutableError" match the launch
// error tags. Making them uniform would change the format. The types behind the matching tags are
// still separate from the launch errors, so turning one into the other means copying members, and
// SshExecutableError has just the path here, without the problem. NoProblem is a status of its
// own; a healthy connection is reported by sending it, not by sending nothing.
QUILL_SINGLETON_KIND(AgentDroppedConnection, "agentDroppedConnection")
REMDEV_TAGGED_RECORD_1(AuthenticationError, "authError", std::optional<std::string>, deniedKeyPath)
QUILL_SINGLETON_KIND(BackendNotRunning, "backend_not_running")
REMDEV_TAGGED_RECORD_1(ConnectionFailed, "connection_failed", std::optional<std::string>, details)
QUILL_SINGLETON_KIND(ConnectionTimedOut, "connection_timed_out")
QUILL_SINGLETON_KIND(NoProblem, "no_problem")
QUILL_SINGLETON_KIND(NoRouteToHost, "noRouteToHost")
REMDEV_TAGGED_RECORD_1(SshExecutableError, "sshExecutableError", std::string, path)
using Unknown = UnknownData;
}  // namespace status_event
using StatusEvent =
    std::variant<status_event::AgentDroppedConnection, status_event::AuthenticationError, status_event::BackendNotRunning,
                 status_event::ConnectionFailed, status_event::ConnectionTimedOut, status_event::NoProblem,
                 status_event::NoRouteToHost, status_event::SshExecutableError, status_event::Unknown>;

// ---- frontend download events (tag first, no catch-all) ----

namespace internal_frontend_download_event {
// With no catch-all in the variant, a tag outside these three has no alternative to hold it, so a
// new kind must be known to the reader before it is sent. The step and the error inside keep their
// own families' rules: in a progress event the outer "type" comes first, but within `step` it
// comes after any members. FrontendDownloadProgress has the members of DeploymentFrontendDownload
// under another tag, "frontend-download-progress" instead of "frontend-download"; the types do not
// convert into each other.
REMDEV_FRONTEND_DOWNLOAD_STEP(FrontendDownloadProgress, "frontend-download-progress", double)
REMDEV_TAGGED_RECORD_2(FrontendDownloadFinished, "frontend-download-finished", std::string, buildNumber, std::string, installationPath)
REMDEV_FRONTEND_DOWNLOAD_FAILURE(FrontendDownloadError, "frontend-download-error")
}  // namespace internal_frontend_download_event
using InternalFrontendDownloadEvent =
    std::variant<internal_frontend_download_event::FrontendDownloadError,
                 internal_frontend_download_event::FrontendDownloadFinished,
                 internal_frontend_download_event::FrontendDownloadProgress>;

// ---- remote log collection events (tag first, no catch-all) ----

namespace remote_log_collection_event {
// Error has no members, so its receiver learns that a collection failed but not why. Progress must
// carry a number, unlike the download steps, whose fraction may be null. In a Progress event the
// word "progress" is both the tag's value and the name of the member.
QUILL_SINGLETON_KIND(Error, "error")
REMDEV_TAGGED_RECORD_1(Finished, "finished", std::string, path)
REMDEV_TAGGED_RECORD_1(Progress, "progress", double, progress)
}  // namespace remote_log_collection_event
using RemoteLogCollectionEvent = std::variant<remote_log_collection_event::Error, remote_log_collection_event::Finished,
                                              remote_log_collection_event::Progress>;

}  // namespace app::daemon::endpoints::remDev::ws

namespace app::daemon::endpoints::runtime::shared {
// A specialization has to stand in its template's namespace, hence the reopened one, and must be
// seen before any code uses the value for this type. A full specialization is no longer a
// template, so `inline` is what allows the definition in every source file that includes the
// header.
template <>
inline constexpr bool kTagFirst<remDev::ws::InternalFrontendDownloadEvent> = true;
// Keyed by the exact variant type, so the families nested inside keep their own setting, and
// alternatives added to the alias need no change here. A further family that writes its tag first
// needs its own specialization.
template <>
inline constexpr bool kTagFirst<remDev::ws::RemoteLogCollectionEvent> = true;
}  // namespace app::daemon::endpoints::runtime::shared
