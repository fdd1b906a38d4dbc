#include "daemon/ombrix/statuses.h"

namespace app::daemon::ombrix::statuses {

using quill::runtime::Task;

void status::QuillText(std::string& out, const FailedToDeployOmbrix& value) {
  out += "FailedToDeployOmbrix(error=";
  const auto* error = errors::asDeployError(value.error);
  out += error ? std::string(errors::OmbrixDeployErrorTypes::name(error->type())) + ": " + error->text() : "null";
  out += ")";
}

std::string status::wireName(ReconnectStopReason) { return "client_stop"; }

std::string toString(const OmbrixDeploymentStatus& status) { return quill::records::ValueText(status); }

bool isTerminal(const OmbrixDeploymentStatus& status) {
  return std::holds_alternative<status::FailedToDeployOmbrix>(status) || std::holds_alternative<status::OmbrixStopped>(status) ||
         std::holds_alternative<status::ReconnectStopped>(status);
}

OmbrixDeploymentStatus OmbrixDeploymentStatusFuncs::createFromStatusLine(const std::string& payload) {
  const size_t separator = payload.find(":::");
  const std::string name = separator == std::string::npos ? payload : payload.substr(0, separator);
  const std::string value = separator == std::string::npos ? "" : payload.substr(separator + 3);
  if (name == "download-remote-ombrix") return status::DownloadingNewOmbrix{value};
  if (name == "using-local-ombrix") return status::FoundLocalInstallation{value};
  throw quill::util::IllegalArgumentException("Unknown status name: " + name);
}

Task<std::shared_ptr<OmbrixDeploymentProcessTracker>> OmbrixDeploymentProcessTracker::create() {
  std::shared_ptr<OmbrixDeploymentProcessTracker> tracker(new OmbrixDeploymentProcessTracker());
  const OmbrixDeploymentStatus initial = status::NotStarted{};
  co_await tracker->updateStatus(initial);
  co_return tracker;
}

OmbrixDeploymentStatus OmbrixDeploymentProcessTracker::getCurrentStatus() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Task<void> OmbrixDeploymentProcessTracker::updateStatus(OmbrixDeploymentStatus status) {
  // The replayed value is what a new follower sees first, so the current status moves with it: only
  // once the stream took it (the wait for slow followers comes before).
  co_await flow_.onNext(status);
  std::lock_guard lock(mutex_);
  current_ = std::move(status);
}

OmbrixDeploymentTrackerRegistry& OmbrixDeploymentTrackerRegistry::instance() {
  static OmbrixDeploymentTrackerRegistry registry;
  return registry;
}

Task<std::shared_ptr<OmbrixDeploymentProcessTracker>> OmbrixDeploymentTrackerRegistry::create(std::string sessionId) {
  auto tracker = co_await OmbrixDeploymentProcessTracker::create();
  std::lock_guard lock(mutex_);
  if (!trackers_.emplace(sessionId, tracker).second) {
    throw quill::util::IllegalStateException("Ombrix deployment tracker already exists for session: " + sessionId);
  }
  co_return tracker;
}

std::shared_ptr<OmbrixDeploymentProcessTracker> OmbrixDeploymentTrackerRegistry::getStatusFlow(const std::string& sessionId) const {
  auto tracker = getStatusFlowOrNull(sessionId);
  if (!tracker) throw quill::util::IllegalStateException("Ombrix deployment tracker not found for session: " + sessionId);
  return tracker;
}

std::shared_ptr<OmbrixDeploymentProcessTracker> OmbrixDeploymentTrackerRegistry::getStatusFlowOrNull(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  auto it = trackers_.find(sessionId);
  return it == trackers_.end() ? nullptr : it->second;
}

}  // namespace app::daemon::ombrix::statuses
