#pragma once
// Where one remote agent deployment session stands: the statuses its steps publish, the tracker that
// keeps the latest one and hands every status to each follower (a publication waits until every
// follower has taken the previous one, so nothing is lost), and the registry of trackers by session id,
// kept for the daemon's life.

#include "daemon/ombrix/errors.h"
#include "daemon/openssh/impl/shared_flow.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/task.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace app::daemon::ombrix::statuses {

namespace status {
QUILL_SINGLETON_KIND(NotStarted)
struct FoundLocalInstallation {
  std::string installationPath;
  bool operator==(const FoundLocalInstallation&) const = default;
};
QUILL_RECORD(FoundLocalInstallation, installationPath)
struct DownloadingNewOmbrix {
  std::string snapshotUrl;
  bool operator==(const DownloadingNewOmbrix&) const = default;
};
QUILL_RECORD(DownloadingNewOmbrix, snapshotUrl)
struct DownloadingLocalSnapshot {
  std::string snapshotPath;
  float progress = 0.0f;
  bool operator==(const DownloadingLocalSnapshot&) const = default;
};
QUILL_RECORD(DownloadingLocalSnapshot, snapshotPath, progress)
struct SelfCheckCompleted {
  std::string version;
  std::string archString;
  int32_t pid = 0;
  bool operator==(const SelfCheckCompleted&) const = default;
};
QUILL_RECORD(SelfCheckCompleted, version, archString, pid)
struct SuccessfullyDeployedOmbrix {
  int32_t remotePort = 0;
  int32_t localProxyPort = 0;
  bool operator==(const SuccessfullyDeployedOmbrix&) const = default;
};
QUILL_RECORD(SuccessfullyDeployedOmbrix, remotePort, localProxyPort)
// `error` holds a DeployError; two statuses are equal only over the same error object.
struct FailedToDeployOmbrix {
  std::exception_ptr error;
  const errors::DeployError& deployError() const { return *errors::asDeployError(error); }
  bool operator==(const FailedToDeployOmbrix& other) const { return error == other.error; }
};
void QuillText(std::string& out, const FailedToDeployOmbrix& value);
struct OmbrixStopped {
  int32_t exitCode = 0;
  bool operator==(const OmbrixStopped&) const = default;
};
QUILL_RECORD(OmbrixStopped, exitCode)
enum class ReconnectStopReason { CLIENT_STOP };
QUILL_RECORD_ENUM(ReconnectStopReason, CLIENT_STOP)
std::string wireName(ReconnectStopReason reason);  // "client_stop"
struct ReconnectStopped {
  ReconnectStopReason reason = ReconnectStopReason::CLIENT_STOP;
  bool operator==(const ReconnectStopped&) const = default;
};
QUILL_RECORD(ReconnectStopped, reason)
}  // namespace status

using OmbrixDeploymentStatus =
    std::variant<status::NotStarted, status::FoundLocalInstallation, status::DownloadingNewOmbrix, status::DownloadingLocalSnapshot,
                 status::SelfCheckCompleted, status::SuccessfullyDeployedOmbrix, status::FailedToDeployOmbrix, status::OmbrixStopped,
                 status::ReconnectStopped>;

std::string toString(const OmbrixDeploymentStatus& status);
// FailedToDeployOmbrix, OmbrixStopped and ReconnectStopped end a follower's stream.
bool isTerminal(const OmbrixDeploymentStatus& status);

struct OmbrixDeploymentStatusFuncs {
  // The payload of a "~STATUS: " line: "name" or "name:::value". IllegalArgumentException
  // "Unknown status name: <name>" for a name other than the two the deploy script prints.
  static OmbrixDeploymentStatus createFromStatusLine(const std::string& payload);
};

class OmbrixDeploymentProcessTracker {
 public:
  // A tracker that holds NotStarted.
  static quill::runtime::Task<std::shared_ptr<OmbrixDeploymentProcessTracker>> create();

  OmbrixDeploymentStatus getCurrentStatus() const;
  // Waits until every follower has taken the previous status.
  quill::runtime::Task<void> updateStatus(OmbrixDeploymentStatus status);
  // The latest status first, then every later one in order.
  quill::runtime::Flow<OmbrixDeploymentStatus> statusFlow() const { return flow_.flow(); }

 private:
  OmbrixDeploymentProcessTracker() : flow_(1) {}
  app::daemon::openssh::impl::FinishMarkedSharedFlow<OmbrixDeploymentStatus> flow_;
  mutable std::mutex mutex_;
  OmbrixDeploymentStatus current_;
};

class OmbrixDeploymentTrackerRegistry {
 public:
  static OmbrixDeploymentTrackerRegistry& instance();

  // IllegalStateException "Ombrix deployment tracker already exists for session: <id>".
  quill::runtime::Task<std::shared_ptr<OmbrixDeploymentProcessTracker>> create(std::string sessionId);
  // IllegalStateException "Ombrix deployment tracker not found for session: <id>".
  std::shared_ptr<OmbrixDeploymentProcessTracker> getStatusFlow(const std::string& sessionId) const;
  std::shared_ptr<OmbrixDeploymentProcessTracker> getStatusFlowOrNull(const std::string& sessionId) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<OmbrixDeploymentProcessTracker>> trackers_;
};

}  // namespace app::daemon::ombrix::statuses
