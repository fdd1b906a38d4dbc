#pragma once
// The deployment stage a tool-agent client is in, and the kind of a failed agent connection, as the
// status and launch messages name them. The mapping of failures to these is failure_mapping.h.

#include "daemon/openssh/model.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server {

// The progress of one client's deployments; the order of the constants is their ordinal.
enum class AgentDeploymentStage { Connecting, Deploying, Checking, Connected, Failed };
std::string toString(AgentDeploymentStage stage);

namespace agent_failure_type {
QUILL_SINGLETON_KIND(AgentDroppedConnection)
struct SshKeyPermissionDenied {
  std::string keyPath;
  bool operator==(const SshKeyPermissionDenied&) const = default;
};
QUILL_RECORD(SshKeyPermissionDenied, keyPath)
QUILL_SINGLETON_KIND(AuthenticationFailure)
QUILL_SINGLETON_KIND(NoRouteToHost)
struct SshExecutableError {
  std::string path;
  app::daemon::openssh::SshExecutableProblem problem;
  bool operator==(const SshExecutableError&) const = default;
};
QUILL_RECORD(SshExecutableError, path, problem)
QUILL_SINGLETON_KIND(Unknown)
}  // namespace agent_failure_type

// The kind of a failed agent connection.
using AgentFailureType = std::variant<agent_failure_type::AgentDroppedConnection, agent_failure_type::SshKeyPermissionDenied,
                                      agent_failure_type::AuthenticationFailure, agent_failure_type::NoRouteToHost,
                                      agent_failure_type::SshExecutableError, agent_failure_type::Unknown>;
std::string toString(const AgentFailureType& type);

}  // namespace app::daemon::endpoints::remDev::server
