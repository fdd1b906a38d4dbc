#pragma once
// The tool agent's reports on a channel as the attempt's in-progress state: an operation's state
// update also moves the stage times, an idle-wait state does not.

#include "daemon/remdev/deploy/deployment_attempt.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/toolagent/records/tool_stream_messages.h"

namespace app::daemon::endpoints::remDev::server::deploy {

struct AgentStateReportingFuncs {
  // The daemon's form of the agent's channel state; an unrecognised state is NoMessage, with a warning
  // on the workflow's logger.
  static ws::DaemonChannelStateModel toRemDevState(const app::daemon::toolagent::records::ChannelStateModel& state);
  // A followed operation's update: stage times move, then the in-progress state is published.
  static void reportAgentState(DeploymentAttempt& attempt, const app::daemon::toolagent::records::ToolOperationStateUpdate& update);
  // The first state of an idle-wait list: published, stage times untouched.
  static void reportAgentState(DeploymentAttempt& attempt, const app::daemon::toolagent::records::ToolState& state);
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
