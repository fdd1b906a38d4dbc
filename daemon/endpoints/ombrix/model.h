#pragma once
// The records of the /ombrix area: the deploy request with the agent's launch settings, the deploy
// answer family, the termination request and answer, and the status events of the WebSocket route.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::ombrix::shared::model {

struct OmbrixTlsConfig {
  std::string serverCertificatePem;
  std::string serverPrivateKeyPem;
  std::string caCertificatePem;
  std::string clientCertificatePem;
  std::string clientPrivateKeyPem;
  std::string authority;
  bool operator==(const OmbrixTlsConfig&) const = default;
};
QUILL_RECORD(OmbrixTlsConfig, serverCertificatePem, serverPrivateKeyPem, caCertificatePem, clientCertificatePem, clientPrivateKeyPem,
             authority)
QUILL_JSON_SERIAL_NAME(OmbrixTlsConfig, "com.velmora.app.daemon.endpoints.ombrix.shared.model.OmbrixTlsConfig")
// The private keys show as "<hidden>".
void QuillText(std::string& out, const OmbrixTlsConfig& value);

struct OmbrixConfig {
  bool noShutdownOnDisconnect = false;
  bool selfDeleteOnExit = false;
  std::string listeningAddress;
  std::optional<OmbrixTlsConfig> tlsConfig;
  std::optional<bool> autoReconnect = false;
  std::optional<int32_t> listeningPort;
  std::optional<std::string> localSnapshotPath;
  bool operator==(const OmbrixConfig&) const = default;
};
QUILL_RECORD(OmbrixConfig, noShutdownOnDisconnect, selfDeleteOnExit, listeningAddress, tlsConfig, autoReconnect, listeningPort,
             localSnapshotPath)
QUILL_RECORD_DEFAULTS(OmbrixConfig, tlsConfig, autoReconnect, listeningPort, localSnapshotPath)
QUILL_JSON_SERIAL_NAME(OmbrixConfig, "com.velmora.app.daemon.endpoints.ombrix.shared.model.OmbrixConfig")

struct OmbrixDeployRequest {
  std::string connectionHandle;
  std::string ombrixVersion;
  OmbrixConfig ombrixConfig;
  bool operator==(const OmbrixDeployRequest&) const = default;
};
QUILL_RECORD(OmbrixDeployRequest, connectionHandle, ombrixVersion, ombrixConfig)
QUILL_JSON_SERIAL_NAME(OmbrixDeployRequest, "com.velmora.app.daemon.endpoints.ombrix.shared.model.OmbrixDeployRequest")

struct GenericOmbrixError {
  std::string message;
  bool operator==(const GenericOmbrixError&) const = default;
};
QUILL_RECORD(GenericOmbrixError, message)
QUILL_JSON_SERIAL_NAME(GenericOmbrixError, "com.velmora.app.daemon.endpoints.ombrix.shared.model.GenericOmbrixError")

struct OmbrixDeploySuccess {
  static constexpr std::string_view kTag = "success";
  std::string sessionId;
  bool operator==(const OmbrixDeploySuccess&) const = default;
};
QUILL_RECORD(OmbrixDeploySuccess, sessionId)
QUILL_JSON_SERIAL_NAME(OmbrixDeploySuccess, "success")

struct OmbrixDeployError {
  static constexpr std::string_view kTag = "error";
  GenericOmbrixError error;
  bool operator==(const OmbrixDeployError&) const = default;
};
QUILL_RECORD(OmbrixDeployError, error)
QUILL_JSON_SERIAL_NAME(OmbrixDeployError, "error")

// The tag last; a missing, null, non-primitive or unknown tag reads as the Unknown case, which is never written.
QUILL_SEALED_UNKNOWN(OmbrixDeployResponseUnknown, "OmbrixDeployResponse")
using OmbrixDeployResponse = std::variant<OmbrixDeploySuccess, OmbrixDeployError, OmbrixDeployResponseUnknown>;

struct TerminateOmbrixSessionRequest {
  std::string sessionId;
  bool operator==(const TerminateOmbrixSessionRequest&) const = default;
};
QUILL_RECORD(TerminateOmbrixSessionRequest, sessionId)
QUILL_JSON_SERIAL_NAME(TerminateOmbrixSessionRequest, "com.velmora.app.daemon.endpoints.ombrix.shared.model.TerminateOmbrixSessionRequest")

struct TerminateOmbrixSessionResponse {
  bool success = false;
  bool operator==(const TerminateOmbrixSessionResponse&) const = default;
};
QUILL_RECORD(TerminateOmbrixSessionResponse, success)
QUILL_JSON_SERIAL_NAME(TerminateOmbrixSessionResponse, "com.velmora.app.daemon.endpoints.ombrix.shared.model.TerminateOmbrixSessionResponse")

}  // namespace app::daemon::endpoints::ombrix::shared::model

namespace app::daemon::endpoints::ombrix::shared::ws {

struct DownloadingLocalSnapshot {
  static constexpr std::string_view kTag = "downloading_local_snapshot";
  std::string snapshotPath;
  double progress = 0.0;
  bool operator==(const DownloadingLocalSnapshot&) const;
};
QUILL_RECORD(DownloadingLocalSnapshot, snapshotPath, progress)
struct DownloadingNewOmbrix {
  static constexpr std::string_view kTag = "downloading_new_ombrix";
  std::string snapshotUrl;
  bool operator==(const DownloadingNewOmbrix&) const = default;
};
QUILL_RECORD(DownloadingNewOmbrix, snapshotUrl)
struct FailedToDeployOmbrix {
  static constexpr std::string_view kTag = "failed_to_deploy_ombrix";
  std::string errorType;
  std::string message;
  bool operator==(const FailedToDeployOmbrix&) const = default;
};
QUILL_RECORD(FailedToDeployOmbrix, errorType, message)
struct FoundLocalInstallation {
  static constexpr std::string_view kTag = "found_local_installation";
  std::string installationPath;
  bool operator==(const FoundLocalInstallation&) const = default;
};
QUILL_RECORD(FoundLocalInstallation, installationPath)
struct OmbrixStopped {
  static constexpr std::string_view kTag = "ombrix_stopped";
  int32_t exitCode = 0;
  bool operator==(const OmbrixStopped&) const = default;
};
QUILL_RECORD(OmbrixStopped, exitCode)
QUILL_SINGLETON_KIND(NotStarted, "not_started")
struct ReconnectStopped {
  static constexpr std::string_view kTag = "reconnect_stopped";
  std::string reason;
  bool operator==(const ReconnectStopped&) const = default;
};
QUILL_RECORD(ReconnectStopped, reason)
struct SelfCheckCompleted {
  static constexpr std::string_view kTag = "self_check_completed";
  std::string version;
  std::string archString;
  int32_t pid = 0;
  bool operator==(const SelfCheckCompleted&) const = default;
};
QUILL_RECORD(SelfCheckCompleted, version, archString, pid)
struct SuccessfullyDeployedOmbrix {
  static constexpr std::string_view kTag = "successfully_deployed_ombrix";
  int32_t remotePort = 0;
  int32_t localProxyPort = 0;
  bool operator==(const SuccessfullyDeployedOmbrix&) const = default;
};
QUILL_RECORD(SuccessfullyDeployedOmbrix, remotePort, localProxyPort)

// The tag first; no catch-all case.
using OmbrixDeploymentStatus = std::variant<DownloadingLocalSnapshot, DownloadingNewOmbrix, FailedToDeployOmbrix, FoundLocalInstallation,
                                            OmbrixStopped, NotStarted, ReconnectStopped, SelfCheckCompleted, SuccessfullyDeployedOmbrix>;

}  // namespace app::daemon::endpoints::ombrix::shared::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::endpoints::ombrix::shared::ws::OmbrixDeploymentStatus> = true;
}  // namespace app::daemon::endpoints::runtime::shared
