#include "daemon/remdev/session/session_manager.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/remdev/session/manager_steps.h"
#include "daemon/remdev/session/watching.h"
#include "kernel/transactor/change_funcs.h"

#include <openssl/rand.h>

#include <cstdio>

namespace app::daemon::endpoints::remDev::server::session {

namespace rt = quill::runtime;
namespace cr = deploy::command_result;
namespace tr = deploy::target_resolution;
using namespace session_state;
using agent::AgentConnectionDetails;
using agent::AgentConnectionDetailsPersistenceFuncs;
using quill::kernel::ChangeFuncs;
using namespace manager_steps;

namespace manager_steps {

rt::Context named(std::string name) { return rt::Context(std::make_shared<rt::TaskName>(std::move(name))); }

std::string prefix(const std::string& id) { return "[" + id + "] "; }

rt::Task<void> rethrowWhenCancelled(const std::exception_ptr& failure) {
  const rt::Scope current = co_await rt::CurrentScope();
  if (!current.IsActive()) std::rethrow_exception(failure);
}

rt::Task<std::exception_ptr> failureOf(rt::Task<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) co_await rethrowWhenCancelled(failure);
  co_return failure;
}

rt::Task<void> deleteEntity(const std::string& id) {
  co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    if (const auto entity = RemDevSessionEntity::findById(id)) scope.delete_(*entity);
  });
}

}  // namespace manager_steps

std::chrono::milliseconds ArchiveCleanupPolicy::pauseAfter(int attempt) const {
  std::chrono::milliseconds pause = firstPause;
  for (int i = 1; i < attempt && pause < longestPause; ++i) pause *= 2;
  return std::min(pause, longestPause);
}

RemDevSessionManager::RemDevSessionManager(Parts parts, Key)
    : parts_(std::move(parts)), logger_(app::logger::taggedLogger("RemDevSessionManager")) {}

std::shared_ptr<RemDevSessionManager> RemDevSessionManager::create(Parts parts) {
  if (!parts.registry || !parts.sshConnectionRegistry || !parts.sshProcessTracker || !parts.withAgentClient) {
    throw quill::util::IllegalArgumentException("The session manager needs its registries, its process tracker and its agent clients");
  }
  return std::make_shared<RemDevSessionManager>(std::move(parts), Key{});
}

std::string RemDevSessionManager::randomSessionId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw quill::util::IllegalStateException("No random bytes for a session id");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    id += digits;
  }
  return id;
}

rt::Task<void> RemDevSessionManager::delayFor(Duration pause) { co_await rt::Delay(pause); }

RemDevSessionManager::WithAgentClient RemDevSessionManager::withClientOf(std::shared_ptr<DaemonAgentClientProvider> provider) {
  return [provider](std::string connectionHandle, std::string name, AgentConnectionPtr initial,
                    std::function<rt::Task<void>(AgentClientPtr)> block) -> rt::Task<void> {
    AgentClientOptions options{std::move(name), std::move(initial), false};
    co_await provider->withClientVoid(std::move(connectionHandle), std::move(block), std::move(options));
  };
}

// ---- sessions ----

RemDevSessionPtr RemDevSessionManager::createSession(const std::string& id, const app::environments::EnvironmentPtr& environment,
                                                     const app::ids::EnvironmentIdPtr& environmentId, const std::string& connectionHandle,
                                                     const std::optional<ResolvedDeployment>& deployment,
                                                     std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandler> promptHandler,
                                                     RemDevSessionState initialState, std::optional<std::string> restoredChannelId,
                                                     AgentConnectionPtr initialConnectionDetails,
                                                     std::optional<BackendArchiveUploadState> initialArchiveUploadState) {
  const rt::JobPtr persistence = connectAndPersistConnectionDetails(id, connectionHandle, std::move(initialConnectionDetails));
  auto control = std::make_shared<control::ControlConnectionManager>(std::move(promptHandler));
  std::weak_ptr<RemDevSessionManager> weak = weak_from_this();
  std::function<rt::Task<void>()> onExpired = [weak, id, persistence]() -> rt::Task<void> {
    std::exception_ptr failure;
    if (const auto self = weak.lock()) {
      try {
        co_await self->drop(id);
      } catch (const std::exception&) {
        // Whatever ends the drop, the connection details task goes; the failure passes on afterwards.
        failure = std::current_exception();
      }
    }
    persistence->Cancel();
    if (failure) std::rethrow_exception(failure);
  };
  auto connections = std::make_shared<ConnectionCounter>(parts_.scope, parts_.connectionGrace, std::move(onExpired));
  const WithAgentClient withAgentClient = parts_.withAgentClient;
  BackendStatusTracker::WithAgentClient trackerClient = [withAgentClient](std::string handle, std::string name,
                                                                          BackendStatusTracker::AgentUse block) -> rt::Task<void> {
    co_await withAgentClient(std::move(handle), std::move(name), nullptr, std::move(block));
  };
  auto backend = std::make_shared<BackendStatusTracker>(parts_.scope, id, connectionHandle, trackerClient, parts_.sshConnectionRegistry);
  RemDevSession::Parts sessionParts;
  sessionParts.scope = parts_.scope;
  sessionParts.id = id;
  sessionParts.environment = environment;
  sessionParts.environmentId = environmentId;
  sessionParts.connectionHandle = connectionHandle;
  sessionParts.initialDeployment = deployment;
  sessionParts.initialState = std::move(initialState);
  sessionParts.restoredChannelId = std::move(restoredChannelId);
  sessionParts.control = std::move(control);
  sessionParts.connections = std::move(connections);
  sessionParts.backend = std::move(backend);
  sessionParts.runner = parts_.runner;
  sessionParts.initialArchiveUploadState = std::move(initialArchiveUploadState);
  RemDevSessionPtr session = RemDevSession::create(std::move(sessionParts));
  parts_.registry->add(session);
  return session;
}

rt::Task<StartResult> RemDevSessionManager::startDeployment(deploy::StartTarget target, RemDevDeploymentRequest request) {
  deploy::TargetResolution resolution = co_await parts_.targetResolver->resolve(std::move(target), std::move(request));
  if (std::holds_alternative<tr::WorkspaceNotFound>(resolution)) co_return start_result::WorkspaceNotFound{};
  if (const auto* missing = std::get_if<tr::ConnectionNotFound>(&resolution)) co_return start_result::ConnectionNotFound{missing->connectionHandle};
  auto& resolved = std::get<tr::Resolved>(resolution);
  const std::string id = parts_.newId();
  const app::ids::EnvironmentIdPtr environmentId = co_await ChangeFuncs::change([&](const ChangeScope& scope) -> app::ids::EnvironmentIdPtr {
    RemDevSessionEntity::new_(scope, id, resolved.environment, resolved.deployment);
    return resolved.environment->id();
  });
  const RemDevSessionPtr session = createSession(id, resolved.environment, environmentId, resolved.connectionHandle, resolved.deployment,
                                                 resolved.promptHandler, Created{}, std::nullopt, nullptr, std::nullopt);
  logger_->info(prefix(id) + "Session created");
  co_await session->startAttempt(false);
  session->connections()->start();
  const auto& sent = resolved.deployment.request;
  logger_->info(prefix(id) + "Deployment started for " + sent.toolId + " " + sent.buildNumber.value_or("null") + " on " +
                resolved.connectionHandle);
  co_return start_result::Started{id, resolved.connectionHandle, resolved.connectionInfo};
}

rt::Task<CommandResult> RemDevSessionManager::retry(std::string id) {
  const RemDevSessionPtr session = parts_.registry->get(id);
  if (!session) co_return cr::NotFound{};
  if (!session->deployment()) co_return cr::Rejected{"The session has no stored deployment request"};
  logger_->info(prefix(id) + "Retry requested");
  const bool launched = co_await session->startAttempt(true);
  if (launched) co_return cr::Accepted{};
  co_return cr::NotFound{};
}

rt::Task<void> RemDevSessionManager::resume(RemDevSessionPtr session) {
  const bool launched = co_await session->resumeIfCreated();
  if (launched) logger_->info(prefix(session->id()) + "First connection to a restored session; resuming the deployment");
}

// ---- agent connection details ----

rt::JobPtr RemDevSessionManager::connectAndPersistConnectionDetails(const std::string& id, const std::string& connectionHandle,
                                                                    AgentConnectionPtr initial) {
  auto self = shared_from_this();
  auto keep = [self, id, connectionHandle, initial]() -> rt::Task<void> {
    const auto tracker = self->parts_.sshProcessTracker;
    std::function<rt::Task<void>(AgentClientPtr)> watch = [&](AgentClientPtr client) -> rt::Task<void> {
      co_await client->connectionState().Watch().Collect([&](app::daemon::agent::client::AgentConnectionState state) -> rt::Task<void> {
        const auto* connected = std::get_if<app::daemon::agent::client::state::Connected>(&state);
        if (!connected || !connected->connectionDetails) co_return;
        std::optional<DaemonAgentConnection> details = DaemonAgentConnection::fromAgentConnection(*connected->connectionDetails);
        const agent::SessionConnectionWriter writer = RemDevSessionEntityFuncs::storeSessionConnection;
        co_await AgentConnectionDetailsPersistenceFuncs::storeConnectionDetails(*tracker, id, connectionHandle, std::move(details), writer);
      });
    };
    const std::string use = "persist connection details " + id;
    const auto failure =
        co_await failureOf(self->parts_.withAgentClient(connectionHandle, use, initial, watch));
    if (failure) self->logger_->error("Connection details persistence error", failure);
  };
  return parts_.scope.Launch(keep, rt::LaunchOptions(named("Agent connection details persistence for session " + id), rt::Start::kUndispatched));
}

}  // namespace app::daemon::endpoints::remDev::server::session
