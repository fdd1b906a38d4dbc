#pragma once
// The stage times of one deployment attempt: each tracked stage keeps the time it was first entered
// and the time it last finished; at most one stage is current. Not synchronised: the attempt's body
// makes every call, one at a time.

#include "daemon/remdev/deploy/status/deploy_stages.h"
#include "daemon/toolagent/records/tool_stream_messages.h"
#include "kernel/runtime/task.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace app::daemon::endpoints::remDev::server::deploy {

// Wall-clock milliseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;
int64_t systemWallClockMs();

class DeployStageRecorder {
 public:
  enum class TrackedStage { DOWNLOAD, VERIFYING_UNPACKING, INSTALLING_CONFIGURING, LAUNCH };

  explicit DeployStageRecorder(WallClock clock = systemWallClockMs) : clock_(std::move(clock)) {}

  // Closes the current stage and makes this one current; a stage entered again keeps its first start.
  void enterStage(TrackedStage stage);
  // Sets the current stage's finish to now (replacing an earlier finish) and leaves no stage current.
  void finishCurrentStage();
  // Downloading; Verifying or Unpacking; Installing or Configuring enter their stage; others finish.
  void onAgentState(const app::daemon::toolagent::records::ChannelStateModel& state);
  // None when no stage was ever entered.
  std::optional<BackendDeployStages> toStages() const;

 private:
  WallClock clock_;
  std::array<std::optional<DeployStageInterval>, 4> intervals_;
  std::optional<TrackedStage> current_;
};

// Passes a value on only when it differs from the one passed before (two absent values are equal);
// the first value always passes. A value whose downstream was cancelled or failed does not count as
// passed, so the same value comes through again. Used by one task; not synchronised.
template <class T>
class DistinctValuesProcessor {
 public:
  using Downstream = std::function<quill::runtime::Task<void>(T)>;
  explicit DistinctValuesProcessor(Downstream downstream) : downstream_(std::move(downstream)) {}

  // Returns when the downstream has taken the value, or at once when it is dropped.
  quill::runtime::Task<void> process(T value) {
    if (last_ && *last_ == value) co_return;
    co_await downstream_(value);
    last_.emplace(std::move(value));
  }

 private:
  Downstream downstream_;
  std::optional<T> last_;
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
