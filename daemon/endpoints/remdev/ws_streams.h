#pragma once
// The send-only state streams of the /rem-dev area: each value of a source stream becomes one message,
// a message equal to the one sent just before is dropped, and every send is awaited before the next
// value is taken. None of them ends by itself: they end with the socket (cancellation or a failed send).

#include "daemon/openssh/model.h"
#include "daemon/remdev/agentlink/failure_type.h"
#include "daemon/remdev/deploy/status/deployment_state.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/session_messages.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/flow.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
}

namespace app::daemon::endpoints::remDev::server {

struct RemDevStreamFuncs {
  // Environment id text -> the projects open in its running backends (the session manager's form).
  using OpenProjects = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // The tool agent's deployment stage of one connection handle; no stage is "idle".
  static quill::runtime::Task<void> sendAgentDeploymentEvents(quill::runtime::Flow<std::optional<AgentDeploymentStage>> stages,
                                                              quill::runtime::Channel<ws::AgentDeploymentEvent> outgoing);
  // One deployment's states as their events.
  static quill::runtime::Task<void> sendDeploymentEvents(quill::runtime::Flow<deploy::status::BackendDeploymentState> states,
                                                         quill::runtime::Channel<ws::BackendDeploymentEvent> outgoing);
  // The whole picture of open projects, one array per change, in the source's order.
  static quill::runtime::Task<void> sendOpenProjects(quill::runtime::Flow<OpenProjects> projects,
                                                     quill::runtime::Channel<std::vector<ws::EnvironmentOpenProjects>> outgoing);
  static std::vector<ws::EnvironmentOpenProjects> toWire(const OpenProjects& projects);
  // The host of an SSH connection as the client connection socket describes it.
  static ws::daemon_to_client::HostEnvironmentInfo hostEnvironmentInfo(const app::daemon::openssh::ConnectionInfo& connection);
  // The same for a session's connection handle; IllegalArgumentException "Connection not found: <handle>"
  // once the connection is no longer registered.
  static ws::daemon_to_client::HostEnvironmentInfo getHostEnvironmentInfo(const ssh::SshConnectionRegistry& registry,
                                                                          const std::string& connectionHandle);
};

}  // namespace app::daemon::endpoints::remDev::server
