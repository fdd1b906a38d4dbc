#include "daemon/remdev/deploy/stage_recorder.h"

#include <chrono>

namespace app::daemon::endpoints::remDev::server::deploy {

namespace agent = app::daemon::toolagent::records;

int64_t systemWallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void DeployStageRecorder::enterStage(TrackedStage stage) {
  if (current_ == stage) return;
  finishCurrentStage();
  auto& interval = intervals_[static_cast<size_t>(stage)];
  if (!interval) interval = DeployStageInterval{clock_(), std::nullopt};
  current_ = stage;
}

void DeployStageRecorder::finishCurrentStage() {
  if (!current_) return;
  intervals_[static_cast<size_t>(*current_)]->finishedAtMs = clock_();
  current_.reset();
}

void DeployStageRecorder::onAgentState(const agent::ChannelStateModel& state) {
  if (std::holds_alternative<agent::Downloading>(state)) {
    enterStage(TrackedStage::DOWNLOAD);
  } else if (std::holds_alternative<agent::Verifying>(state) || std::holds_alternative<agent::Unpacking>(state)) {
    enterStage(TrackedStage::VERIFYING_UNPACKING);
  } else if (std::holds_alternative<agent::Installing>(state) || std::holds_alternative<agent::Configuring>(state)) {
    enterStage(TrackedStage::INSTALLING_CONFIGURING);
  } else {
    finishCurrentStage();
  }
}

std::optional<BackendDeployStages> DeployStageRecorder::toStages() const {
  const bool none = std::all_of(intervals_.begin(), intervals_.end(), [](const auto& i) { return !i; });
  if (none) return std::nullopt;
  return BackendDeployStages{intervals_[0], intervals_[1], intervals_[2], intervals_[3]};
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
