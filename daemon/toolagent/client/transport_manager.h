#pragma once
// Keeps one live connection to the tool agent of one remote host and repairs it when it breaks:
// deploys through the deployer, checks that the launched agent answers, opens its system connection,
// watches it with periodic status requests, and, for an older agent without the system connection,
// evicts it over its RPC socket and redeploys forcefully, at most MAX_FORCEFUL_DEPLOY_ATTEMPTS times.

#include "applib/logger/logger.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/system_connection.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::agent::client {

// The waits of the manager; the defaults are the client's constants.
struct AgentTransportTimings {
  quill::runtime::Duration minLaunchRetryDelay = AgentClientConsts::minLaunchRetryDelay;
  quill::runtime::Duration maxLaunchRetryDelay = AgentClientConsts::maxLaunchRetryDelay;
  quill::runtime::Duration pingDelay = AgentClientConsts::pingDelay;
};

// Redeploy bookkeeping, replaced as a whole on every change.
struct RedeployInfo {
  int32_t forcefulDeployAttempts = 0;
  // An older agent to evict before the next forceful redeploy (the pending eviction).
  std::shared_ptr<const AgentConnection> evictionConnectionDetails;
  // The failure kept from the last retried attempt.
  std::exception_ptr lastDeploymentFailure;
  bool forcefulDeploy = false;
  bool operator==(const RedeployInfo&) const = default;
};
std::string toString(const RedeployInfo& info);

struct DefaultAgentTransportManagerFuncs {
  // One (exact type, message) pair per link of the failure's cause chain, cut after 10 links.
  using Signature = std::vector<std::pair<std::string, std::optional<std::string>>>;
  static Signature failureSignature(const std::exception_ptr& failure);
  // False without a previous failure; else whether both signatures are equal.
  static bool isSameFailureAs(const std::exception_ptr& previous, const std::exception_ptr& current);
  // The wait after a failed attempt: minLaunchRetryDelay for attempts 1 to 10, maxLaunchRetryDelay
  // later; IllegalArgumentException "Unexpected attempt number N" below 1.
  static quill::runtime::Duration launchRetryDelay(int32_t attempt, const AgentTransportTimings& timings = {});
};

class DefaultAgentTransportManager final : public AgentTransportManager {
 public:
  // Starts the reconnection task "Reconnection Job" in `scope` at once; the state starts at Connecting.
  DefaultAgentTransportManager(std::shared_ptr<app::logger::Logger> agentLogger, std::shared_ptr<AgentDeployer> deployer,
                               quill::runtime::Scope scope, DefaultAgentTransportFactory transportFactory,
                               std::shared_ptr<impl::AgentSystemConnectionManager> systemConnectionManager,
                               std::shared_ptr<LegacyAgentEvictor> legacyAgentEvictor, AgentTransportTimings timings = {});
  // Closes the manager.
  ~DefaultAgentTransportManager() override;
  DefaultAgentTransportManager(const DefaultAgentTransportManager&) = delete;
  DefaultAgentTransportManager& operator=(const DefaultAgentTransportManager&) = delete;

  const AgentConnectionStateVar& connectionState() const override;
  Task<ConnectedTransport> awaitConnectedTransport() override;
  Task<ConnectedTransport> forceConnection() override;
  Task<void> checkResponding() override;
  void close() override;

  RedeployInfo redeployInfo() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace app::daemon::agent::client
