#pragma once
// A start target (an SSH connection a client opened, or a stored workspace on an SSH host) turned into
// what a new session needs: the SSH environment, a registered connection handle with its connection
// information, the prompt handler when the daemon opened the connection itself, and the resolved
// deployment. Keeps no state between calls.

#include "applib/logger/logger.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/openssh/model.h"
#include "daemon/remdev/deploy/deployment_request.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"
#include "kernel/runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::endpoints::ssh {
class SshConnectionRegistry;
class WebSocketPromptHandler;
class WebSocketPromptHandlerRegistry;
}  // namespace app::daemon::endpoints::ssh

namespace app::daemon::endpoints::remDev::server::deploy {

namespace start_target {
struct Ssh {
  std::string connectionHandle;
  std::optional<std::string> projectPath;
  bool operator==(const Ssh&) const = default;
};
QUILL_RECORD(Ssh, connectionHandle, projectPath)
struct Workspace {
  std::string workspaceId;
  std::optional<int64_t> connectionTimeoutMillis;
  std::optional<std::string> customSshExecutable;
  bool operator==(const Workspace&) const = default;
};
QUILL_RECORD(Workspace, workspaceId, connectionTimeoutMillis, customSshExecutable)
}  // namespace start_target
using StartTarget = std::variant<start_target::Ssh, start_target::Workspace>;

namespace target_resolution {
// A plain holder: all but the prompt handler are present; the prompt handler only for a workspace.
struct Resolved {
  app::environments::EnvironmentPtr environment;
  std::string connectionHandle;
  app::daemon::openssh::ConnectionInfo connectionInfo;
  std::shared_ptr<ssh::WebSocketPromptHandler> promptHandler;
  ResolvedDeployment deployment;
};
struct ConnectionNotFound {
  std::string connectionHandle;
  bool operator==(const ConnectionNotFound&) const = default;
};
QUILL_RECORD(ConnectionNotFound, connectionHandle)
QUILL_SINGLETON_KIND(WorkspaceNotFound)
}  // namespace target_resolution
using TargetResolution = std::variant<target_resolution::Resolved, target_resolution::ConnectionNotFound, target_resolution::WorkspaceNotFound>;

// A connection the resolver registered, with its prompt handler.
struct Connection {
  std::string connectionHandle;
  app::daemon::openssh::ConnectionInfo connectionInfo;
  std::shared_ptr<ssh::WebSocketPromptHandler> promptHandler;
};

class DeploymentTargetResolver {
 public:
  // The connection handle of the first registered session of the environment whose connection counter
  // counts a thin client (the session registry's lookup), or none.
  using ConnectedSessionHandle = std::function<std::optional<std::string>(const app::ids::EnvironmentIdPtr& environmentId)>;

  DeploymentTargetResolver(std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                           std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                           ConnectedSessionHandle connectedSessionHandle);

  // Suspends only for the SSH environment's transaction of an SSH target.
  quill::runtime::Task<TargetResolution> resolve(StartTarget target, RemDevDeploymentRequest request) const;
  // Registers a new connection for an SSH environment (a type error for any other environment).
  Connection connect(const app::environments::EnvironmentPtr& environment, std::optional<int64_t> connectionTimeoutMillis,
                     std::optional<std::string> customSshExecutable) const;

 private:
  quill::runtime::Task<TargetResolution> resolveSsh(start_target::Ssh target, RemDevDeploymentRequest request) const;
  TargetResolution resolveWorkspace(const start_target::Workspace& target, RemDevDeploymentRequest request) const;

  std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry_;
  std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry_;
  ConnectedSessionHandle connectedSessionHandle_;
  std::shared_ptr<app::logger::Logger> logger_;
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
