#include "daemon/remdev/session/session_state.h"

namespace app::daemon::endpoints::remDev::server::session {

namespace ds = deploy::status::deployment_state;
using namespace session_state;

void session_state::QuillText(std::string& out, const Deploying& value) {
  out += "Deploying(progress=";
  out += quill::records::ValueText(value.progress);
  out += ", channelId=";
  out += value.channelId ? *value.channelId : "null";
  out += ", attempt=";
  out += value.attempt ? "DeploymentAttempt(" + value.attempt->label() + ")" : "null";
  out += ", job=";
  out += value.job ? value.job->Text() : "null";
  out += ')';
}

int32_t session_state::QuillHash(const Deploying& value) {
  int32_t h = quill::records::ValueHash(value.progress);
  h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) +
                           static_cast<uint32_t>(value.channelId ? quill::records::ValueHash(*value.channelId) : 0));
  h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + static_cast<uint32_t>(std::hash<const void*>()(value.attempt.get())));
  return static_cast<int32_t>(31u * static_cast<uint32_t>(h) + static_cast<uint32_t>(std::hash<const void*>()(value.job.get())));
}

std::string RemDevSessionStateFuncs::preparingBuildNumber(const RemDevDeploymentRequest& request) {
  return request.buildNumber ? *request.buildNumber : deploy::status::archiveBuildNumberPlaceholder(request.backendArchivePath);
}

BackendDeploymentState RemDevSessionStateFuncs::toDeploymentState(const RemDevSessionState& state,
                                                                 const std::optional<RemDevDeploymentRequest>& request) {
  return std::visit(
      [&](const auto& s) -> BackendDeploymentState {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Created>) {
          if (!request) return ds::Idle{};
          return ds::Preparing{preparingBuildNumber(*request)};
        } else if constexpr (std::is_same_v<S, Deploying>) {
          return s.progress;
        } else if constexpr (std::is_same_v<S, Deployed>) {
          if (!s.buildNumber) return ds::Idle{};
          return ds::Finished{*s.buildNumber, s.channelId, s.stages};
        } else if constexpr (std::is_same_v<S, Failed>) {
          return ds::Failed{s.error, s.buildNumber, s.frontendDownloadError};
        } else {
          return ds::Idle{};
        }
      },
      state);
}

std::string_view RemDevSessionStateFuncs::caseName(const RemDevSessionState& state) {
  static constexpr std::string_view kNames[] = {"Created", "Deploying", "Deployed", "Failed", "Closed"};
  return kNames[state.index()];
}

bool RemDevSessionStateFuncs::isAttemptOf(const RemDevSessionState& state, const DeploymentAttemptPtr& attempt) {
  const auto* deploying = std::get_if<Deploying>(&state);
  return deploying && deploying->attempt == attempt;
}

std::string toString(const RemDevSessionState& state) { return quill::records::ValueText(state); }

}  // namespace app::daemon::endpoints::remDev::server::session
