#pragma once
// The one entry that creates the client of a deployed tool agent: wires the transport manager, the
// system connection and the HTTP transport together, starts the client's tasks (owned by no caller)
// and returns once the agent has been connected for the first time.

#include "applib/logger/logger.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/transport_manager.h"
#include "daemon/toolagent/handshake/version_rules.h"

#include <memory>

namespace app::daemon::agent::client {

// The client's waits; the defaults are the client's constants.
struct AgentClientTimings {
  AgentTransportTimings transport{};
  quill::runtime::Duration idleDelay = AgentClientConsts::idleDelay;
};

struct AgentClientFactoryFuncs {
  // Fails with AgentFailure when the connection fails before it first stands, AgentClosedException
  // when the client was closed meanwhile, or the caller's cancellation; the client is closed then.
  static Task<std::shared_ptr<AgentClient>> createAgentClient(std::shared_ptr<app::logger::Logger> logger,
                                                              std::shared_ptr<AgentDeployer> deployer,
                                                              handshake::AgentHandshakeVersionNumber expectedAgentVersion,
                                                              handshake::AgentVersionChecker versionChecker,
                                                              std::shared_ptr<LegacyAgentEvictor> legacyAgentEvictor,
                                                              AgentClientTimings timings = {});
};

}  // namespace app::daemon::agent::client
