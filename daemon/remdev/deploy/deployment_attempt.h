#pragma once
// One try at bringing up the backend of a remote-development session: the meeting point of the
// workflow that reports into it, the session that watches it and the controllers that ask it to stop a
// backend. Once its state is Finished or Failed the attempt has ended and nothing changes it; late
// reports are dropped with a warning. Shared by several tasks; it takes no lock.

#include "applib/logger/logger.h"
#include "daemon/remdev/deploy/deployment_request.h"
#include "daemon/remdev/deploy/stage_recorder.h"
#include "daemon/remdev/deploy/status/deployment_state.h"
#include "daemon/toolagent/records/tool_stream_messages.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/state.h"

#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server::deploy {

using status::BackendDeploymentState;

class DeploymentAttempt {
 public:
  DeploymentAttempt(ResolvedDeployment deployment, bool resumed, std::optional<std::string> channelId,
                    WallClock clock = systemWallClockMs);

  const ResolvedDeployment& deployment() const { return deployment_; }
  bool resumed() const { return resumed_; }
  // The tool id, a blank and the build number (the word null for none).
  const std::string& label() const { return label_; }
  const quill::runtime::StateVar<BackendDeploymentState>& state() const { return state_; }
  const quill::runtime::StateVar<std::optional<std::string>>& channelId() const { return channelId_; }
  // Channel ids whose backend a controller asked to stop, in order; the workflow takes them out.
  const quill::runtime::Channel<std::string>& stopRequests() const { return stopRequests_; }
  bool hasEnded() const;

  // Offers a new state; refused with a warning once the attempt has ended.
  void publish(BackendDeploymentState state);
  // Publishes the Finished value with the recorded stage times.
  void reportState(status::deployment_state::Finished finished);
  // Moves the stage times by the agent's state, then publishes the derived state.
  void reportAgentState(const app::daemon::toolagent::records::ChannelStateModel& agentState,
                        status::deployment_state::InProgress state);
  void channelStarted(const std::string& channelId);
  void launchStarted();
  void agentOperationFinished();
  void requestBackendStop(const std::string& channelId);

 private:
  ResolvedDeployment deployment_;
  bool resumed_;
  std::string label_;
  quill::runtime::StateVar<BackendDeploymentState> state_;
  quill::runtime::StateVar<std::optional<std::string>> channelId_;
  quill::runtime::Channel<std::string> stopRequests_{quill::runtime::kUnlimited};
  DeployStageRecorder stageRecorder_;
  std::shared_ptr<app::logger::Logger> logger_;
};

using DeploymentAttemptPtr = std::shared_ptr<DeploymentAttempt>;

}  // namespace app::daemon::endpoints::remDev::server::deploy
