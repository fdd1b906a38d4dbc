#pragma once
// The JSON bodies of the /remDev REST routes. Their closed families write the tag last (under "type",
// or "code" for the failure families) and read a tag they do not know as a field-less catch-all that is
// never sent; a case's serial name is its tag. Optional fields default to null and are always written.
// Every record that the daemon sends has a builder group `NameFuncs::Name(block)` (builder.h).

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/remdev/records/builder.h"
#include "daemon/remdev/records/tagged_record.h"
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
REMDEV_TAGGED_RECORD_1(DeploymentCommandRejected, "rejected", std::string, reason)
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

REMDEV_TAGGED_RECORD_2(SshDeploymentTarget, "ssh", std::string, connectionHandle, std::optional<std::string>, projectPath)
QUILL_RECORD_DEFAULTS(SshDeploymentTarget, projectPath)

REMDEV_TAGGED_RECORD_3(WorkspaceDeploymentTarget, "workspace", std::string, workspaceId, std::optional<int64_t>, connectionTimeoutMillis, std::optional<std::string>, customSshExecutable)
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

REMDEV_TAGGED_RECORD_1(DeploymentConnectionNotFound, "connection_not_found", std::string, connectionHandle)
REMDEV_FIELDLESS_RECORD(DeploymentWorkspaceNotFound, "workspace_not_found")
REMDEV_TAGGED_RECORD_1(DeploymentStartUnclassified, "unclassified", std::optional<std::string>, message)
QUILL_RECORD_DEFAULTS(DeploymentStartUnclassified, message)
// The message of the failure that answers a start whose target kind this build does not know.
inline constexpr std::string_view kUnknownDeploymentTarget = "Unknown deployment target";
QUILL_SEALED_UNKNOWN(StartDeploymentFailureUnknown, "StartDeploymentFailure")
using StartDeploymentFailure = std::variant<DeploymentWorkspaceNotFound, DeploymentConnectionNotFound,
                                            DeploymentStartUnclassified, StartDeploymentFailureUnknown>;
REMDEV_BUILDER_FUNCS(DeploymentConnectionNotFound)
REMDEV_BUILDER_FUNCS(DeploymentWorkspaceNotFound)
REMDEV_BUILDER_FUNCS(DeploymentStartUnclassified)

REMDEV_TAGGED_RECORD_3(StartDeploymentSuccess, "success", std::string, deploymentId, std::string, connectionHandle, SshDeploymentEnvironment, environment)
REMDEV_TAGGED_RECORD_1(StartDeploymentError, "error", StartDeploymentFailure, failure)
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

REMDEV_TAGGED_RECORD_1(ListInstalledBackendsSuccess, "success", std::vector<InstalledBackend>, backends)
REMDEV_TAGGED_RECORD_1(ListInstalledBackendsError, "error", std::string, message)
QUILL_SEALED_UNKNOWN(ListInstalledBackendsResponseUnknown, "ListInstalledBackendsResponse")
using ListInstalledBackendsResponse =
    std::variant<ListInstalledBackendsSuccess, ListInstalledBackendsError, ListInstalledBackendsResponseUnknown>;
REMDEV_BUILDER_FUNCS(ListInstalledBackendsSuccess)
REMDEV_BUILDER_FUNCS(ListInstalledBackendsError)

// ---- SSH executable problems ----

REMDEV_TAGGED_RECORD_1(SshExecutableGenericProblem, "generic", std::optional<std::string>, message)
QUILL_RECORD_DEFAULTS(SshExecutableGenericProblem, message)
REMDEV_FIELDLESS_RECORD(SshExecutableFileNotFound, "fileNotFound")
REMDEV_TAGGED_RECORD_1(SshExecutableFailureExitCode, "failureExitCode", int32_t, exitCode)
REMDEV_FIELDLESS_RECORD(SshExecutableUnexpectedOutput, "unexpectedOutput")
QUILL_SEALED_UNKNOWN(SshExecutableProblemUnknown, "SshExecutableProblem")
using SshExecutableProblem = std::variant<SshExecutableGenericProblem, SshExecutableFileNotFound, SshExecutableFailureExitCode,
                                          SshExecutableUnexpectedOutput, SshExecutableProblemUnknown>;
REMDEV_BUILDER_FUNCS(SshExecutableGenericProblem)
REMDEV_BUILDER_FUNCS(SshExecutableFileNotFound)
REMDEV_BUILDER_FUNCS(SshExecutableFailureExitCode)
REMDEV_BUILDER_FUNCS(SshExecutableUnexpectedOutput)

// ---- prepare-environment failures ----

REMDEV_TAGGED_RECORD_2(PrepareEnvironmentSshExecutableError, "ssh_executable_error", std::string, path, SshExecutableProblem, problem)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentHostUnreachable, "host_unreachable")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentNoRouteToHost, "no_route_to_host")
REMDEV_TAGGED_RECORD_2(PrepareEnvironmentUnresolvedHostname, "unresolved_hostname", std::string, hostname, std::string, reason)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentConnectionTimeout, "connection_timeout")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentConnectionRefused, "connection_refused")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentAuthenticationError, "authentication_error")
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentBadCredentials, "bad_credentials")
REMDEV_TAGGED_RECORD_1(PrepareEnvironmentTooWidePermissions, "too_wide_permissions", std::string, keyPath)
REMDEV_TAGGED_RECORD_1(PrepareEnvironmentKeyPermissionDenied, "key_permission_denied", std::string, keyPath)
REMDEV_TAGGED_RECORD_3(PrepareEnvironmentInaccessibleFile, "inaccessible_file", std::string, fileType, std::string, path, std::string, reason)
REMDEV_TAGGED_RECORD_1(PrepareEnvironmentHostKeyVerificationFailed, "host_key_verification_failed", std::string, host)
REMDEV_TAGGED_RECORD_2(PrepareEnvironmentSshAgentConflict, "ssh_agent_conflict", std::string, identityAgentPath, std::string, sshAuthSock)
REMDEV_FIELDLESS_RECORD(PrepareEnvironmentForwardingProhibited, "forwarding_prohibited")
REMDEV_TAGGED_RECORD_1(PrepareEnvironmentNonZeroExitCode, "non_zero_exit_code", int32_t, exitCode)
REMDEV_TAGGED_RECORD_3(PrepareEnvironmentInsufficientDiskSpace, "insufficient_disk_space", std::string, path, int32_t, requiredMb, int32_t, freeMb)
REMDEV_TAGGED_RECORD_2(PrepareEnvironmentProxyCommandFailed, "proxy_command_failed", std::string, command, std::vector<std::string>, output)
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
REMDEV_TAGGED_RECORD_3(PrepareEnvironmentSuccess, "success", std::string, listenOn, SecretText, authToken, HostOs, hostOs)
REMDEV_TAGGED_RECORD_1(PrepareEnvironmentError, "error", std::vector<PrepareEnvironmentFailure>, failures)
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
