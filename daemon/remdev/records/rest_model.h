#pragma once
// The JSON bodies of the /remDev REST routes. Their closed families write the tag last (under "type",
// or "code" for the failure families) and read a tag they do not know as a field-less catch-all that is
// never sent; a case's serial name is its tag. Optional fields default to null and are always written.
// Every record that the daemon sends has a builder group `NameFuncs::Name(block)` (builder.h).

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/remdev/records/builder.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A REST record without fields: every value equals every other, its hash is the hash of its name.
#define REMDEV_FIELDLESS_RECORD(Name, tag)                          \
  struct Name {                                                     \
    static constexpr std::string_view kTag = tag;                   \
    bool operator==(const Name&) const = default;                   \
  };                                                                \
  QUILL_RECORD(Name)                                                \
  [[maybe_unused]] inline int32_t QuillHash(const Name&) { return ::quill::records::TextHash(#Name); }

namespace app::daemon::endpoints::remDev::shared::model {

using runtime::shared::SecretText;

// ---- deployment command answers ----

REMDEV_FIELDLESS_RECORD(DeploymentCommandAccepted, "accepted")
REMDEV_FIELDLESS_RECORD(DeploymentNotFound, "not_found")
struct DeploymentCommandRejected {
  static constexpr std::string_view kTag = "rejected";
  std::string reason;
  bool operator==(const DeploymentCommandRejected&) const = default;
};
QUILL_RECORD(DeploymentCommandRejected, reason)
QUILL_SEALED_UNKNOWN(DeploymentCommandResponseUnknown, "DeploymentCommandResponse")
using DeploymentCommandResponse =
    std::variant<DeploymentCommandAccepted, DeploymentNotFound, DeploymentCommandRejected, DeploymentCommandResponseUnknown>;
REMDEV_BUILDER_FUNCS(DeploymentCommandAccepted)
REMDEV_BUILDER_FUNCS(DeploymentNotFound)
REMDEV_BUILDER_FUNCS(DeploymentCommandRejected)

// ---- enumerations ----

enum class HostOs { Linux, Mac, Windows, unknown_default_open_api };
QUILL_RECORD_ENUM(HostOs, Linux, Mac, Windows, unknown_default_open_api)
enum class LarkLightMode { ForceLaunch, ForceSkip, Undecided, unknown_default_open_api };
QUILL_RECORD_ENUM(LarkLightMode, ForceLaunch, ForceSkip, Undecided, unknown_default_open_api)

// ---- deployment targets, environment and retry request ----

struct SshDeploymentTarget {
  static constexpr std::string_view kTag = "ssh";
  std::string connectionHandle;
  std::optional<std::string> projectPath;
  bool operator==(const SshDeploymentTarget&) const = default;
};
QUILL_RECORD(SshDeploymentTarget, connectionHandle, projectPath)
QUILL_RECORD_DEFAULTS(SshDeploymentTarget, projectPath)

struct WorkspaceDeploymentTarget {
  static constexpr std::string_view kTag = "workspace";
  std::string workspaceId;
  std::optional<int64_t> connectionTimeoutMillis;
  std::optional<std::string> customSshExecutable;
  bool operator==(const WorkspaceDeploymentTarget&) const = default;
};
QUILL_RECORD(WorkspaceDeploymentTarget, workspaceId, connectionTimeoutMillis, customSshExecutable)
QUILL_RECORD_DEFAULTS(WorkspaceDeploymentTarget, connectionTimeoutMillis, customSshExecutable)

QUILL_SEALED_UNKNOWN(DeploymentTargetUnknown, "DeploymentTarget")
using DeploymentTarget = std::variant<SshDeploymentTarget, WorkspaceDeploymentTarget, DeploymentTargetUnknown>;

struct SshDeploymentEnvironment {
  std::string hostName;
  std::optional<std::string> userName;
  std::optional<int32_t> port;
  bool operator==(const SshDeploymentEnvironment&) const = default;
};
QUILL_RECORD(SshDeploymentEnvironment, hostName, userName, port)
QUILL_RECORD_DEFAULTS(SshDeploymentEnvironment, userName, port)
QUILL_JSON_SERIAL_NAME(SshDeploymentEnvironment, "com.velmora.app.daemon.endpoints.remDev.shared.model.SshDeploymentEnvironment")
REMDEV_BUILDER_FUNCS(SshDeploymentEnvironment)

struct RetryDeploymentRequest {
  std::string deploymentId;
  bool operator==(const RetryDeploymentRequest&) const = default;
};
QUILL_RECORD(RetryDeploymentRequest, deploymentId)
QUILL_JSON_SERIAL_NAME(RetryDeploymentRequest, "com.velmora.app.daemon.endpoints.remDev.shared.model.RetryDeploymentRequest")

// ---- start-deployment requests ----

struct StartDeploymentRequest {
  std::string toolId;
  std::string buildNumber;
  DeploymentTarget target;
  std::optional<std::string> frontendEelRoot;
  std::optional<LarkLightMode> larkLightMode;
  std::optional<bool> forceRequestedBuild;
  bool operator==(const StartDeploymentRequest&) const = default;
};
QUILL_RECORD(StartDeploymentRequest, toolId, buildNumber, target, frontendEelRoot, larkLightMode, forceRequestedBuild)
QUILL_RECORD_DEFAULTS(StartDeploymentRequest, frontendEelRoot, larkLightMode, forceRequestedBuild)
QUILL_JSON_SERIAL_NAME(StartDeploymentRequest, "com.velmora.app.daemon.endpoints.remDev.shared.model.StartDeploymentRequest")

struct StartDeploymentFromArchiveRequest {
  std::string toolId;
  DeploymentTarget target;
  std::string backendArchivePath;
  std::optional<std::string> frontendEelRoot;
  std::optional<LarkLightMode> larkLightMode;
  bool operator==(const StartDeploymentFromArchiveRequest&) const = default;
};
QUILL_RECORD(StartDeploymentFromArchiveRequest, toolId, target, backendArchivePath, frontendEelRoot, larkLightMode)
QUILL_RECORD_DEFAULTS(StartDeploymentFromArchiveRequest, frontendEelRoot, larkLightMode)
QUILL_JSON_SERIAL_NAME(StartDeploymentFromArchiveRequest,
                       "com.velmora.app.daemon.endpoints.remDev.shared.model.StartDeploymentFromArchiveRequest")

struct StartDeploymentWithInstalledBackendRequest {
  std::string toolId;
  std::string buildNumber;
  DeploymentTarget target;
  std::string installedChannelId;
  std::optional<std::string> frontendEelRoot;
  std::optional<LarkLightMode> larkLightMode;
  bool operator==(const StartDeploymentWithInstalledBackendRequest&) const = default;
};
QUILL_RECORD(StartDeploymentWithInstalledBackendRequest, toolId, buildNumber, target, installedChannelId, frontendEelRoot,
             larkLightMode)
QUILL_RECORD_DEFAULTS(StartDeploymentWithInstalledBackendRequest, frontendEelRoot, larkLightMode)
QUILL_JSON_SERIAL_NAME(StartDeploymentWithInstalledBackendRequest,
                       "com.velmora.app.daemon.endpoints.remDev.shared.model.StartDeploymentWithInstalledBackendRequest")

// The light-frontend choice as a deployment request keeps it: absent, ForceSkip and values this build
// does not know all count as "ForceSkip".
std::string_view StoredLightMode(const std::optional<LarkLightMode>& mode);

// ---- start-deployment answers ----

struct DeploymentConnectionNotFound {
  static constexpr std::string_view kTag = "connection_not_found";
  std::string connectionHandle;
  bool operator==(const DeploymentConnectionNotFound&) const = default;
};
QUILL_RECORD(DeploymentConnectionNotFound, connectionHandle)
REMDEV_FIELDLESS_RECORD(DeploymentWorkspaceNotFound, "workspace_not_found")
struct DeploymentStartUnclassified {
  static constexpr std::string_view kTag = "unclassified";
  std::optional<std::string> message;
  bool operator==(const DeploymentStartUnclassified&) const = default;
};
QUILL_RECORD(DeploymentStartUnclassified, message)
QUILL_RECORD_DEFAULTS(DeploymentStartUnclassified, message)
QUILL_SEALED_UNKNOWN(StartDeploymentFailureUnknown, "StartDeploymentFailure")
using StartDeploymentFailure = std::variant<DeploymentWorkspaceNotFound, DeploymentConnectionNotFound,
                                            DeploymentStartUnclassified, StartDeploymentFailureUnknown>;
REMDEV_BUILDER_FUNCS(DeploymentConnectionNotFound)
REMDEV_BUILDER_FUNCS(DeploymentWorkspaceNotFound)
REMDEV_BUILDER_FUNCS(DeploymentStartUnclassified)

struct StartDeploymentSuccess {
  static constexpr std::string_view kTag = "success";
  std::string deploymentId;
  std::string connectionHandle;
  SshDeploymentEnvironment environment;
  bool operator==(const StartDeploymentSuccess&) const = default;
};
QUILL_RECORD(StartDeploymentSuccess, deploymentId, connectionHandle, environment)
struct StartDeploymentError {
  static constexpr std::string_view kTag = "error";
  StartDeploymentFailure failure;
  bool operator==(const StartDeploymentError&) const = default;
};
QUILL_RECORD(StartDeploymentError, failure)
QUILL_SEALED_UNKNOWN(StartDeploymentResponseUnknown, "StartDeploymentResponse")
using StartDeploymentResponse = std::variant<StartDeploymentSuccess, StartDeploymentError, StartDeploymentResponseUnknown>;
REMDEV_BUILDER_FUNCS(StartDeploymentSuccess)
REMDEV_BUILDER_FUNCS(StartDeploymentError)

// ---- installed backend listing ----

struct ListInstalledBackendsRequest {
  std::string connectionHandle;
  std::string toolId;
  bool operator==(const ListInstalledBackendsRequest&) const = default;
};
QUILL_RECORD(ListInstalledBackendsRequest, connectionHandle, toolId)
QUILL_JSON_SERIAL_NAME(ListInstalledBackendsRequest, "app.daemon.endpoints.remDev.shared.model.ListInstalledBackendsRequest")

struct InstalledBackend {
  std::string channelId;
  std::string buildNumber;
  bool isRunning = false;
  std::optional<std::string> toolName;
  std::optional<std::string> versionName;
  bool operator==(const InstalledBackend&) const = default;
};
QUILL_RECORD(InstalledBackend, channelId, buildNumber, isRunning, toolName, versionName)
QUILL_RECORD_DEFAULTS(InstalledBackend, toolName, versionName)
QUILL_JSON_SERIAL_NAME(InstalledBackend, "app.daemon.endpoints.remDev.shared.model.InstalledBackend")
REMDEV_BUILDER_FUNCS(InstalledBackend)

struct ListInstalledBackendsSuccess {
  static constexpr std::string_view kTag = "success";
  std::vector<InstalledBackend> backends;
  bool operator==(const ListInstalledBackendsSuccess&) const = default;
};
QUILL_RECORD(ListInstalledBackendsSuccess, backends)
struct ListInstalledBackendsError {
  static constexpr std::string_view kTag = "error";
  std::string message;
  bool operator==(const ListInstalledBackendsError&) const = default;
};
QUILL_RECORD(ListInstalledBackendsError, message)
QUILL_SEALED_UNKNOWN(ListInstalledBackendsResponseUnknown, "ListInstalledBackendsResponse")
using ListInstalledBackendsResponse =
    std::variant<ListInstalledBackendsSuccess, ListInstalledBackendsError, ListInstalledBackendsResponseUnknown>;
REMDEV_BUILDER_FUNCS(ListInstalledBackendsSuccess)
REMDEV_BUILDER_FUNCS(ListInstalledBackendsError)

// ---- SSH executable problems ----

struct SshExecutableGenericProblem {
  static constexpr std::string_view kTag = "generic";
  std::optional<std::string> message;
  bool operator==(const SshExecutableGenericProblem&) const = default;
};
QUILL_RECORD(SshExecutableGenericProblem, message)
QUILL_RECORD_DEFAULTS(SshExecutableGenericProblem, message)
REMDEV_FIELDLESS_RECORD(SshExecutableFileNotFound, "fileNotFound")
struct SshExecutableFailureExitCode {
  static constexpr std::string_view kTag = "failureExitCode";
  int32_t exitCode = 0;
  bool operator==(const SshExecutableFailureExitCode&) const = default;
};
QUILL_RECORD(SshExecutableFailureExitCode, exitCode)
REMDEV_FIELDLESS_RECORD(SshExecutableUnexpectedOutput, "unexpectedOutput")
QUILL_SEALED_UNKNOWN(SshExecutableProblemUnknown, "SshExecutableProblem")
using SshExecutableProblem = std::variant<SshExecutableGenericProblem, SshExecutableFileNotFound, SshExecutableFailureExitCode,
                                          SshExecutableUnexpectedOutput, SshExecutableProblemUnknown>;
REMDEV_BUILDER_FUNCS(SshExecutableGenericProblem)
REMDEV_BUILDER_FUNCS(SshExecutableFileNotFound)
REMDEV_BUILDER_FUNCS(SshExecutableFailureExitCode)
REMDEV_BUILDER_FUNCS(SshExecutableUnexpectedOutput)

// ---- prepare-environment failures ----

struct PrepareEnvironmentSshExecutableError {
  static constexpr std::string_view kTag = "ssh_executable_error";
  std::string path;
  SshExecutableProblem problem;
  bool operator==(const PrepareEnvironmentSshExecutableError&) const = default;
};
QUILL_RECORD(PrepareEnvironmentSshExecutableError, path, problem)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentHostUnreachable, "host_unreachable")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentNoRouteToHost, "no_route_to_host")
struct PrepareEnvironmentUnresolvedHostname {
  static constexpr std::string_view kTag = "unresolved_hostname";
  std::string hostname;
  std::string reason;
  bool operator==(const PrepareEnvironmentUnresolvedHostname&) const = default;
};
QUILL_RECORD(PrepareEnvironmentUnresolvedHostname, hostname, reason)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentConnectionTimeout, "connection_timeout")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentConnectionRefused, "connection_refused")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentAuthenticationError, "authentication_error")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentBadCredentials, "bad_credentials")
struct PrepareEnvironmentTooWidePermissions {
  static constexpr std::string_view kTag = "too_wide_permissions";
  std::string keyPath;
  bool operator==(const PrepareEnvironmentTooWidePermissions&) const = default;
};
QUILL_RECORD(PrepareEnvironmentTooWidePermissions, keyPath)
struct PrepareEnvironmentKeyPermissionDenied {
  static constexpr std::string_view kTag = "key_permission_denied";
  std::string keyPath;
  bool operator==(const PrepareEnvironmentKeyPermissionDenied&) const = default;
};
QUILL_RECORD(PrepareEnvironmentKeyPermissionDenied, keyPath)
struct PrepareEnvironmentInaccessibleFile {
  static constexpr std::string_view kTag = "inaccessible_file";
  std::string fileType;
  std::string path;
  std::string reason;
  bool operator==(const PrepareEnvironmentInaccessibleFile&) const = default;
};
QUILL_RECORD(PrepareEnvironmentInaccessibleFile, fileType, path, reason)
struct PrepareEnvironmentHostKeyVerificationFailed {
  static constexpr std::string_view kTag = "host_key_verification_failed";
  std::string host;
  bool operator==(const PrepareEnvironmentHostKeyVerificationFailed&) const = default;
};
QUILL_RECORD(PrepareEnvironmentHostKeyVerificationFailed, host)
struct PrepareEnvironmentSshAgentConflict {
  static constexpr std::string_view kTag = "ssh_agent_conflict";
  std::string identityAgentPath;
  std::string sshAuthSock;
  bool operator==(const PrepareEnvironmentSshAgentConflict&) const = default;
};
QUILL_RECORD(PrepareEnvironmentSshAgentConflict, identityAgentPath, sshAuthSock)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentForwardingProhibited, "forwarding_prohibited")
struct PrepareEnvironmentNonZeroExitCode {
  static constexpr std::string_view kTag = "non_zero_exit_code";
  int32_t exitCode = 0;
  bool operator==(const PrepareEnvironmentNonZeroExitCode&) const = default;
};
QUILL_RECORD(PrepareEnvironmentNonZeroExitCode, exitCode)
struct PrepareEnvironmentInsufficientDiskSpace {
  static constexpr std::string_view kTag = "insufficient_disk_space";
  std::string path;
  int32_t requiredMb = 0;
  int32_t freeMb = 0;
  bool operator==(const PrepareEnvironmentInsufficientDiskSpace&) const = default;
};
QUILL_RECORD(PrepareEnvironmentInsufficientDiskSpace, path, requiredMb, freeMb)
struct PrepareEnvironmentProxyCommandFailed {
  static constexpr std::string_view kTag = "proxy_command_failed";
  std::string command;
  std::vector<std::string> output;
  bool operator==(const PrepareEnvironmentProxyCommandFailed&) const = default;
};
QUILL_RECORD(PrepareEnvironmentProxyCommandFailed, command, output)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentUnclassified, "unclassified")
QUILL_SEALED_UNKNOWN(PrepareEnvironmentFailureUnknown, "PrepareEnvironmentFailure")

using PrepareEnvironmentFailure =
    std::variant<PrepareEnvironmentSshExecutableError, PrepareEnvironmentHostUnreachable, PrepareEnvironmentNoRouteToHost,
                 PrepareEnvironmentUnresolvedHostname, PrepareEnvironmentConnectionTimeout,
                 PrepareEnvironmentConnectionRefused, PrepareEnvironmentAuthenticationError, PrepareEnvironmentBadCredentials,
                 PrepareEnvironmentTooWidePermissions, PrepareEnvironmentKeyPermissionDenied,
                 PrepareEnvironmentInaccessibleFile, PrepareEnvironmentHostKeyVerificationFailed,
                 PrepareEnvironmentSshAgentConflict, PrepareEnvironmentForwardingProhibited, PrepareEnvironmentNonZeroExitCode,
                 PrepareEnvironmentInsufficientDiskSpace, PrepareEnvironmentProxyCommandFailed,
                 PrepareEnvironmentUnclassified, PrepareEnvironmentFailureUnknown>;

REMDEV_BUILDER_FUNCS(PrepareEnvironmentSshExecutableError)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentHostUnreachable)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentNoRouteToHost)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentUnresolvedHostname)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentConnectionTimeout)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentConnectionRefused)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentAuthenticationError)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentBadCredentials)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentTooWidePermissions)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentKeyPermissionDenied)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentInaccessibleFile)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentHostKeyVerificationFailed)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentSshAgentConflict)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentForwardingProhibited)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentNonZeroExitCode)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentInsufficientDiskSpace)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentProxyCommandFailed)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentUnclassified)

// ---- prepare-environment request and answers ----

struct PrepareEnvironmentRequest {
  std::string connectionHandle;
  bool operator==(const PrepareEnvironmentRequest&) const = default;
};
QUILL_RECORD(PrepareEnvironmentRequest, connectionHandle)
QUILL_JSON_SERIAL_NAME(PrepareEnvironmentRequest, "com.velmora.app.daemon.endpoints.remDev.shared.model.PrepareEnvironmentRequest")

// `authToken` is a secret: the text form shows a mask in its place.
struct PrepareEnvironmentSuccess {
  static constexpr std::string_view kTag = "success";
  std::string listenOn;
  SecretText authToken;
  HostOs hostOs = HostOs::unknown_default_open_api;
  bool operator==(const PrepareEnvironmentSuccess&) const = default;
};
QUILL_RECORD(PrepareEnvironmentSuccess, listenOn, authToken, hostOs)
struct PrepareEnvironmentError {
  static constexpr std::string_view kTag = "error";
  std::vector<PrepareEnvironmentFailure> failures;
  bool operator==(const PrepareEnvironmentError&) const = default;
};
QUILL_RECORD(PrepareEnvironmentError, failures)
QUILL_SEALED_UNKNOWN(PrepareEnvironmentResponseUnknown, "PrepareEnvironmentResponse")
using PrepareEnvironmentResponse =
    std::variant<PrepareEnvironmentSuccess, PrepareEnvironmentError, PrepareEnvironmentResponseUnknown>;
REMDEV_BUILDER_FUNCS(PrepareEnvironmentSuccess)
REMDEV_BUILDER_FUNCS(PrepareEnvironmentError)

// The token that a prepared environment answers when its agent connection carries none.
inline constexpr std::string_view kNoAuthToken = "no token";

}  // namespace app::daemon::endpoints::remDev::shared::model

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr std::string_view kTagMember<remDev::shared::model::StartDeploymentFailure> = "code";
template <>
inline constexpr std::string_view kTagMember<remDev::shared::model::PrepareEnvironmentFailure> = "code";
}  // namespace app::daemon::endpoints::runtime::shared
