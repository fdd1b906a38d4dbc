#include "daemon/remdev/deploy/agent_state_reporting.h"

#include "applib/logger/logger.h"
#include "kernel/base/record.h"

namespace app::daemon::endpoints::remDev::server::deploy {

namespace agent = app::daemon::toolagent::records;
namespace daemon_state = ws::daemon_channel_state;

namespace {

struct ToRemDevState {
  ws::DaemonChannelStateModel operator()(const agent::NoMessage&) const { return daemon_state::NoMessage{}; }
  ws::DaemonChannelStateModel operator()(const agent::Downloading&) const { return daemon_state::Downloading{}; }
  ws::DaemonChannelStateModel operator()(const agent::Installing&) const { return daemon_state::Installing{}; }
  ws::DaemonChannelStateModel operator()(const agent::Restarting&) const { return daemon_state::Restarting{}; }
  ws::DaemonChannelStateModel operator()(const agent::Configuring&) const { return daemon_state::Configuring{}; }
  ws::DaemonChannelStateModel operator()(const agent::Verifying&) const { return daemon_state::Verifying{}; }
  ws::DaemonChannelStateModel operator()(const agent::ApplyingPatches&) const { return daemon_state::ApplyingPatches{}; }
  ws::DaemonChannelStateModel operator()(const agent::Uninstalling&) const { return daemon_state::Uninstalling{}; }
  ws::DaemonChannelStateModel operator()(const agent::Unpacking&) const { return daemon_state::Unpacking{}; }
  ws::DaemonChannelStateModel operator()(const agent::Cancelling&) const { return daemon_state::Cancelling{}; }
  ws::DaemonChannelStateModel operator()(const agent::UpdateBlocked&) const { return daemon_state::UpdateBlocked{}; }
  ws::DaemonChannelStateModel operator()(const agent::UnknownData& unknown) const {
    static const auto logger = app::logger::taggedLogger("PrepareAndLaunchIdeWorkflow");
    logger->warn("Unknown channel state: " + quill::records::ValueText(unknown));
    return daemon_state::NoMessage{};
  }
};

template <class Report>
status::deployment_state::InProgress inProgress(const Report& report) {
  return {report.channelId, report.toolId, report.version, report.buildNumber,
          AgentStateReportingFuncs::toRemDevState(report.state), report.progress};
}

}  // namespace

ws::DaemonChannelStateModel AgentStateReportingFuncs::toRemDevState(const agent::ChannelStateModel& state) {
  return std::visit(ToRemDevState{}, state);
}

void AgentStateReportingFuncs::reportAgentState(DeploymentAttempt& attempt, const agent::ToolOperationStateUpdate& update) {
  attempt.reportAgentState(update.state, inProgress(update));
}

void AgentStateReportingFuncs::reportAgentState(DeploymentAttempt& attempt, const agent::ToolState& state) {
  attempt.publish(inProgress(state));
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
