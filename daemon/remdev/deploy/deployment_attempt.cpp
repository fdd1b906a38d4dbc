#include "daemon/remdev/deploy/deployment_attempt.h"

#include "kernel/base/record.h"

namespace app::daemon::endpoints::remDev::server::deploy {

using quill::records::ValueText;
using status::BackendDeploymentStateFuncs;
using namespace status::deployment_state;

namespace {

BackendDeploymentState initialState(const RemDevDeploymentRequest& request) {
  if (request.buildNumber) return Preparing{*request.buildNumber};
  return Preparing{status::archiveBuildNumberPlaceholder(request.backendArchivePath)};
}

}  // namespace

DeploymentAttempt::DeploymentAttempt(ResolvedDeployment deployment, bool resumed, std::optional<std::string> channelId,
                                     WallClock clock)
    : deployment_(std::move(deployment)),
      resumed_(resumed),
      label_(deployment_.request.toolId + " " + deployment_.request.buildNumber.value_or("null")),
      state_(initialState(deployment_.request)),
      channelId_(std::move(channelId)),
      stageRecorder_(std::move(clock)),
      logger_(app::logger::taggedLogger("DeploymentAttempt")) {}

bool DeploymentAttempt::hasEnded() const { return BackendDeploymentStateFuncs::isTerminal(state_.Get()); }

void DeploymentAttempt::publish(BackendDeploymentState state) {
  std::optional<BackendDeploymentState> endedWith;
  state_.Update([&](const BackendDeploymentState& current) {
    if (BackendDeploymentStateFuncs::isTerminal(current)) {
      endedWith = current;
      return current;
    }
    return state;
  });
  if (endedWith) {
    logger_->warn("Ignoring state " + ValueText(state) + " for " + label_ + ": the attempt has ended with " +
                  ValueText(*endedWith));
  }
}

void DeploymentAttempt::reportState(Finished finished) {
  finished.stages = stageRecorder_.toStages();
  publish(std::move(finished));
}

void DeploymentAttempt::reportAgentState(const app::daemon::toolagent::records::ChannelStateModel& agentState,
                                         InProgress state) {
  const auto current = state_.Get();
  if (BackendDeploymentStateFuncs::isTerminal(current)) {
    logger_->warn("Ignoring agent state " + ValueText(agentState) + " for " + label_ + ": the attempt has ended with " +
                  ValueText(current));
    return;
  }
  stageRecorder_.onAgentState(agentState);
  publish(std::move(state));
}

void DeploymentAttempt::channelStarted(const std::string& channelId) {
  if (hasEnded()) return;
  channelId_.Set(channelId);
}

void DeploymentAttempt::launchStarted() {
  if (hasEnded()) return;
  stageRecorder_.enterStage(DeployStageRecorder::TrackedStage::LAUNCH);
}

void DeploymentAttempt::agentOperationFinished() {
  if (hasEnded()) return;
  stageRecorder_.finishCurrentStage();
}

void DeploymentAttempt::requestBackendStop(const std::string& channelId) {
  const auto current = state_.Get();
  if (BackendDeploymentStateFuncs::isTerminal(current)) {
    logger_->warn("Ignoring a backend stop request for channel " + channelId + ": the attempt for " + label_ +
                  " has ended with " + ValueText(current));
    return;
  }
  stopRequests_.TrySend(channelId);
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
