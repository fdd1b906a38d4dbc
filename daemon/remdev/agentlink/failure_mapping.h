#pragma once
// How a failed attempt to reach the tool agent is described: the deployment stage a client is in, the
// kind of a failed agent connection (for status and launch messages), and the prepare-environment
// failure records made from a failed deployment process. All functions here are pure.

#include "daemon/openssh/model.h"
#include "daemon/remdev/agentlink/failure_type.h"
#include "daemon/remdev/records/rest_model.h"
#include "daemon/toolagent/client/agent_model.h"
#include "daemon/toolagent/deploy/deployer.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::remDev::server {

using app::daemon::agent::deploy::deploy_result::ProcessFailed;
using PrepareEnvironmentFailure = app::daemon::endpoints::remDev::shared::model::PrepareEnvironmentFailure;

// The mapping of a failed deployment process to the prepare-environment failure records.
struct AgentDeployFailureMapperFuncs {
  // Never empty: the records of the SSH failures, else one record of the exit code or the output.
  static std::vector<PrepareEnvironmentFailure> toApiFailures(const ProcessFailed& failed);
  static PrepareEnvironmentFailure toApiFailure(const app::ssh::SshError& error, bool badCredentials);
  // The first line that is wholly "ssh: Could not resolve hostname <host>: <reason>".
  static std::optional<PrepareEnvironmentFailure> toUnresolvedHostnameFailure(const std::vector<std::string>& lines);
};

struct UtilFuncs {
  // The kind of an agent connection's failure.
  static AgentFailureType getType(const app::daemon::agent::client::AgentFailure& failure);
  // The first failure of kind T along the cause chain that starts at the failure itself.
  template <class T>
  static const T* findCauseOfType(const std::exception_ptr& failure) {
    return quill::util::FindCause<T>(failure);
  }
  // The outcome carried by the first failed-process failure of the chain.
  static std::optional<ProcessFailed> findDeployAgentFailure(const std::exception_ptr& failure);
  static std::optional<app::daemon::openssh::SshExecutableException> findSshExecutableException(const std::exception_ptr& failure);
};

}  // namespace app::daemon::endpoints::remDev::server
