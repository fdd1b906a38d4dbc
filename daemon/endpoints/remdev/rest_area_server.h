#pragma once
// The service behind the /remDev REST area: its operations on the tool agent and on the session manager.

#include "applib/logger/logger.h"
#include "daemon/endpoints/remdev/rest_area.h"
#include "daemon/openssh/model.h"
#include "daemon/remdev/deploy/command_result.h"
#include "daemon/remdev/session/session_manager.h"
#include "daemon/toolagent/records/tool_records.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/task.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::agent::client {
class AgentClient;
}

namespace app::daemon::endpoints::remDev::server {

class DaemonAgentClientProvider;

class DaemonRemDevApiServerImpl final : public DaemonRemDevApiServer {
 public:
  // `context`: where retries and starts call the session manager (its job element is not used).
  DaemonRemDevApiServerImpl(quill::runtime::Context context, std::shared_ptr<DaemonAgentClientProvider> agentClientProvider,
                            std::shared_ptr<session::RemDevSessionManager> sessionManager);

  quill::runtime::Task<model::ListInstalledBackendsResponse> listInstalledBackends(model::ListInstalledBackendsRequest request) override;
  quill::runtime::Task<model::PrepareEnvironmentResponse> prepareEnvironment(model::PrepareEnvironmentRequest request) override;
  quill::runtime::Task<model::DeploymentCommandResponse> retryDeployment(model::RetryDeploymentRequest request) override;
  quill::runtime::Task<model::StartDeploymentResponse> startDeployment(model::StartDeploymentRequest request) override;
  quill::runtime::Task<model::StartDeploymentResponse> startDeploymentFromArchive(model::StartDeploymentFromArchiveRequest request) override;
  quill::runtime::Task<model::StartDeploymentResponse> startDeploymentWithInstalledBackend(
      model::StartDeploymentWithInstalledBackendRequest request) override;

 private:
  quill::runtime::Task<model::StartDeploymentResponse> startDeployment(model::DeploymentTarget target, deploy::RemDevDeploymentRequest request);

  quill::runtime::Context context_;
  std::shared_ptr<DaemonAgentClientProvider> agentClientProvider_;
  std::shared_ptr<session::RemDevSessionManager> sessionManager_;
};

struct DaemonRemDevApiServerImplFuncs {
  // Tagged "DaemonRemDevApiServerImpl"; made on first use.
  static const std::shared_ptr<app::logger::TaggedLogger>& logger();

  // The agent's host OS as the API names it; an OS outside the three fails with
  // "The agent reports an unknown host OS".
  static model::HostOs toApi(app::daemon::toolagent::records::HostOs os);
  static quill::runtime::Task<model::HostOs> readAgentOs(app::daemon::agent::client::AgentClient& client);
  static model::DeploymentCommandResponse toApi(const deploy::CommandResult& result);
  // The first OpenSSH client executable problem in the failure's cause chain, as an answer failure.
  static std::optional<model::PrepareEnvironmentFailure> sshExecutableError(const std::exception_ptr& failure);
  // The failures a prepareEnvironment answers for a failure: the agent deployment's, else the SSH
  // executable's, else one "unclassified".
  static std::vector<model::PrepareEnvironmentFailure> prepareFailures(const std::exception_ptr& failure);
  // Absent, ForceSkip and values this build does not know are stored as "ForceSkip".
  static std::string toStoredMode(const std::optional<model::LarkLightMode>& mode);
  // The deployment request that a start stores with its session.
  static deploy::RemDevDeploymentRequest toDeploymentRequest(const model::StartDeploymentRequest& request);
  static deploy::RemDevDeploymentRequest toDeploymentRequest(const model::StartDeploymentFromArchiveRequest& request);
  static deploy::RemDevDeploymentRequest toDeploymentRequest(const model::StartDeploymentWithInstalledBackendRequest& request);
  // None for a target kind this build does not know.
  static std::optional<deploy::StartTarget> toStartTarget(const model::DeploymentTarget& target);
  static model::StartDeploymentResponse toApi(const session::StartResult& result);
};

}  // namespace app::daemon::endpoints::remDev::server
