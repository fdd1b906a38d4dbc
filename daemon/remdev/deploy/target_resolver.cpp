/*
 * Turns a start target into the environment, connection and deployment settings that a session is
 * started with. An SSH target is looked up by its connection handle and its environment is then
 * written in a transaction, while a workspace target is read from the database and either reuses a
 * connected session's handle or registers a new connection. An unknown handle or workspace comes
 * back as a result value after a logged warning, but an environment of the wrong kind is thrown as
 * a type error. Both paths meet in the same Resolved holder.
 */
#include "daemon/remdev/deploy/target_resolver.h"

#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/entities/ids/uuid.h"
#include "daemon/remdev/agentlink/conversions.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::endpoints::remDev::server::deploy {

namespace rt = quill::runtime;
using app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity;
using app::environments::SshEnvironmentEntity;

namespace {

// The workspace of a 36- or 32-digit UUID text, or none.
std::shared_ptr<const LarkspurWorkspaceEntity> workspaceOf(const std::string& workspaceId) {
  app::ids::Uuid uuid;
  try {
    // Text that does not parse is treated like an unknown id, so the caller reports a missing
    // workspace in both cases. Other exceptions pass through.
    uuid = app::ids::Uuid::parse(workspaceId);
  } catch (const quill::util::IllegalArgumentException&) {
    return nullptr;
  }
  const auto id = app::ids::WorkspaceId::of(uuid);
  const auto found = tendrildb::EntityAttributeFuncs::entity(LarkspurWorkspaceEntity::type().id, tendrildb::Value(tendrildb::Value::Object(id)));
  // The cast has no runtime check. It relies on the lookup going through this entity type's own id
  // attribute. A null result stays null.
  return std::static_pointer_cast<const LarkspurWorkspaceEntity>(found);
}

}  // namespace

DeploymentTargetResolver::DeploymentTargetResolver(std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                                   std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                                   ConnectedSessionHandle connectedSessionHandle)
    : sshConnectionRegistry_(std::move(sshConnectionRegistry)),
      promptHandlerRegistry_(std::move(promptHandlerRegistry)),
      connectedSessionHandle_(std::move(connectedSessionHandle)),
      logger_(app::logger::taggedLogger("DeploymentTargetResolver")) {
  // The members are tested because the parameters have already been moved from. The session lookup
  // may be empty, which resolveWorkspace treats as having no session to reuse.
  if (!sshConnectionRegistry_ || !promptHandlerRegistry_) {
    throw quill::util::IllegalArgumentException("The target resolver needs the SSH connection and prompt handler registries");
  }
}

Connection DeploymentTargetResolver::connect(const app::environments::EnvironmentPtr& environment,
                                             std::optional<int64_t> connectionTimeoutMillis,
                                             std::optional<std::string> customSshExecutable) const {
  // A null environment also makes the cast yield null, so it ends in the same type error as an
  // environment of another kind.
  const auto* ssh = dynamic_cast<const SshEnvironmentEntity*>(environment.get());
  if (!ssh) throw quill::util::TypeErrorException("The environment of a remote deployment must be an SSH environment");
  auto info = RemDevConversionFuncs::toConnectionInfo(*ssh, connectionTimeoutMillis, std::move(customSshExecutable));
  // Registration has to come first, because the handle it returns is the key for the prompt
  // handler.
  const auto context = sshConnectionRegistry_->register_(info);
  return Connection{context.connectionHandle, info, promptHandlerRegistry_->getOrCreate(context.connectionHandle)};
}

// Target and request are taken by value so that they live in the coroutine frame across the
// suspension. The std::get below relies on the variant having just two alternatives; a third would
// make it throw.
rt::Task<TargetResolution> DeploymentTargetResolver::resolve(StartTarget target, RemDevDeploymentRequest request) const {
  if (auto* ssh = std::get_if<start_target::Ssh>(&target)) co_return co_await resolveSsh(std::move(*ssh), std::move(request));
  co_return resolveWorkspace(std::get<start_target::Workspace>(target), std::move(request));
}

rt::Task<TargetResolution> DeploymentTargetResolver::resolveSsh(start_target::Ssh target, RemDevDeploymentRequest request) const {
  // Declared outside the try block so that the catch covers the lookup alone and a failure in the
  // later transaction is not reported as a missing connection.
  std::optional<ssh::SshConnectionContext> context;
  try {
    context = sshConnectionRegistry_->get(target.connectionHandle);
  } catch (const quill::util::IllegalArgumentException&) {
    logger_->warn("Connection not found: " + target.connectionHandle);
    co_return target_resolution::ConnectionNotFound{target.connectionHandle};
  }
  const auto info = context->connectionInfo;
  // Only user, host, port and key paths go into the stored environment. The timeout and the SSH
  // executable belong to this connection and travel in the resolved deployment instead.
  auto upsert = [info](const tendrildb::ChangeScope& scope) {
    return SshEnvironmentEntity::upsert(scope, info.userName, info.host, info.port, info.privateKeyPaths);
  };
  const app::environments::SshEnvironmentPtr environment = co_await quill::kernel::ChangeFuncs::change(upsert);
  // The prompt handler stays null here, because the connection existed before this call.
  co_return target_resolution::Resolved{
      environment, target.connectionHandle, info, nullptr,
      ResolvedDeployment{std::move(request), target.projectPath, info.connectionTimeoutMillis, info.sshExecutablePath}};
}

TargetResolution DeploymentTargetResolver::resolveWorkspace(const start_target::Workspace& target, RemDevDeploymentRequest request) const {
  const auto workspace = workspaceOf(target.workspaceId);
  if (!workspace) {
    logger_->warn("Workspace not found: " + target.workspaceId);
    return target_resolution::WorkspaceNotFound{};
  }
  const auto environment = workspace->environment();
  // The empty check is needed because calling an empty std::function throws.
  const std::optional<std::string> reused = connectedSessionHandle_ ? connectedSessionHandle_(environment->id()) : std::nullopt;
  Connection connection;
  if (reused) {
    const auto context = sshConnectionRegistry_->get(*reused);
    // A reused connection keeps the information it was registered with. The target's own timeout
    // and executable shape a new connection only, though they are passed on in the deployment
    // either way.
    connection = Connection{*reused, context.connectionInfo, promptHandlerRegistry_->getOrCreate(*reused)};
  } else {
    connection = connect(environment, target.connectionTimeoutMillis, target.customSshExecutable);
  }
  return target_resolution::Resolved{
      environment, connection.connectionHandle, connection.connectionInfo, connection.promptHandler,
      ResolvedDeployment{std::move(request), workspace->root(), target.connectionTimeoutMillis, target.customSshExecutable}};
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
