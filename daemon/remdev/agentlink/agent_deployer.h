#pragma once
// The deployer of one agent client: makes sure the pinned tool agent build runs behind the SSH
// connection and yields how to reach it, tells retryable from fatal failures for the client's
// transport manager, evicts an agent too old for the REST API, and writes the client's stage.

#include "applib/logger/logger.h"
#include "daemon/openssh/impl/connection_service.h"
#include "daemon/remdev/agentlink/agent_connection.h"
#include "daemon/remdev/agentlink/attempt_dumps.h"
#include "daemon/remdev/agentlink/deploy_run.h"
#include "daemon/remdev/agentlink/failure_mapping.h"
#include "daemon/toolagent/client/agent_model.h"
#include "daemon/toolagent/deploy/deployer.h"
#include "kernel/runtime/runtime.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server {

using DeploymentStageVar = quill::runtime::StateVar<std::optional<AgentDeploymentStage>>;

struct AgentDeployerSettings {
  std::string host;  // for the log lines
  std::shared_ptr<const AgentConnection> existingConnection;
  bool failFast = false;
  DeploymentStageVar stage{std::nullopt};
  std::shared_ptr<RetryAttemptDumpTracker> tracker;
  std::shared_ptr<app::daemon::agent::client::LegacyAgentEvictor> legacyEvictor;
  std::shared_ptr<app::logger::Logger> logger;
};

class DaemonAgentConnectionDeployer final : public app::daemon::agent::client::AgentDeployer {
 public:
  DaemonAgentConnectionDeployer(AgentDeployerSettings settings, AgentDeployRun run)
      : settings_(std::move(settings)), run_(std::move(run)) {}

  quill::runtime::Task<std::shared_ptr<const AgentConnection>> deployAgent(bool forceful) override;

  // The deploy engine over the pooled SSH connection service, with the handle's prompt bridge.
  static AgentDeployRun engineRun(std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> service,
                                  std::shared_ptr<app::daemon::openssh::SshPromptHandler> promptHandler,
                                  app::daemon::openssh::ConnectionInfo connection);

 private:
  quill::runtime::Task<std::shared_ptr<const AgentConnection>> onDeployed(app::daemon::agent::deploy::deploy_result::Deployed deployed,
                                                                          bool forceful);

  AgentDeployerSettings settings_;
  AgentDeployRun run_;
  bool firstAttempt_ = true;  // calls never overlap: the transport manager has one reconnection job
};

}  // namespace app::daemon::endpoints::remDev::server
