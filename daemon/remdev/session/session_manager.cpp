#include "daemon/remdev/session/session_manager.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/deploy/archive_upload.h"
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

namespace {

rt::Context named(std::string name) { return rt::Context(std::make_shared<rt::TaskName>(std::move(name))); }

std::string prefix(const std::string& id) { return "[" + id + "] "; }

// A failure met while the task is being cancelled belongs to the cancellation: it passes on.
rt::Task<void> rethrowWhenCancelled(const std::exception_ptr& failure) {
  const rt::Scope current = co_await rt::CurrentScope();
  if (!current.IsActive()) std::rethrow_exception(failure);
}

// The stream of a session that does not exist.
rt::Flow<BackendDeploymentState> idleOnly() {
  std::vector<BackendDeploymentState> idle(1, deploy::status::deployment_state::Idle{});
  return rt::FlowOf<BackendDeploymentState>(std::move(idle));
}

rt::Task<void> deleteEntity(const std::string& id) {
  co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    if (const auto entity = RemDevSessionEntity::findById(id)) scope.delete_(*entity);
  });
}

}  // namespace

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
    std::exception_ptr failure;
    const std::string use = "persist connection details " + id;
    try {
      co_await self->parts_.withAgentClient(connectionHandle, use, initial, watch);
    } catch (const rt::CancellationException&) {
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    co_await rethrowWhenCancelled(failure);
    self->logger_->error("Connection details persistence error", failure);
  };
  return parts_.scope.Launch(keep, rt::LaunchOptions(named("Agent connection details persistence for session " + id), rt::Start::kUndispatched));
}

// ---- restore ----

rt::Task<std::vector<RemDevSessionRecord>> RemDevSessionManager::readRecords() {
  const auto deadline = std::chrono::steady_clock::now() + parts_.restoreDeadline;
  std::vector<RemDevSessionRecord> records;
  for (const auto& entity : RemDevSessionEntity::all()) {
    RemDevSessionRecord record;
    record.id = entity->id();
    record.environment = entity->environment();
    record.environmentId = record.environment->id();
    record.deployment = entity->deployment();
    record.state = entity->restoredState();
    record.channelId = entity->restoredChannelId();
    record.archiveUploadState = entity->archiveUploadState();
    agent::SessionConnectionSlot slot;
    slot.sshProcessId = entity->sshProcessId();
    slot.readConnectionDetails = [entity]() -> rt::Task<std::optional<AgentConnectionDetails>> {
      co_return co_await entity->getConnectionDetails();
    };
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // Only the waits for values the keychain has yet to deliver share the deadline: a value already
    // delivered is read at once, even after one slow session has used the deadline up.
    const auto secret = std::dynamic_pointer_cast<const agent::AgentConnectionDetailsEntity>(entity->connectionDetailsSecret());
    const bool delivered = secret && secret->getSecret().has_value();
    const auto limit = delivered ? parts_.restoreDeadline : left;
    const auto restored = co_await AgentConnectionDetailsPersistenceFuncs::restoreConnectionDetails(slot, *parts_.sshProcessTracker, limit);
    if (restored) record.initialConnectionDetails = restored->toAgentConnection();
    records.push_back(std::move(record));
  }
  co_return records;
}

rt::Task<void> RemDevSessionManager::restore() {
  std::vector<RemDevSessionRecord> records;
  std::exception_ptr failure;
  try {
    records = co_await readRecords();
  } catch (const rt::CancellationException&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await rethrowWhenCancelled(failure);
    logger_->warn("Error reading the rem-dev sessions", failure);
    co_return;
  }
  for (auto& record : records) {
    const std::string id = record.id;
    std::exception_ptr restoreFailure;
    try {
      co_await restoreRecord(std::move(record));
    } catch (const rt::CancellationException&) {
      throw;
    } catch (const std::exception&) {
      restoreFailure = std::current_exception();
    }
    if (!restoreFailure) continue;
    co_await rethrowWhenCancelled(restoreFailure);
    logger_->warn(prefix(id) + "Error restoring the session", restoreFailure);
  }
}

rt::Task<void> RemDevSessionManager::restoreRecord(RemDevSessionRecord record) {
  const std::string id = record.id;
  if (!record.deployment && !std::holds_alternative<Deployed>(record.state)) {
    logger_->info(prefix(id) + "Deleting a stored session with no request and no channel");
    co_await deleteEntity(id);
    co_return;
  }
  logger_->info(prefix(id) + "Restoring session");
  const std::optional<int64_t> timeout = record.deployment ? record.deployment->connectionTimeoutMillis : std::nullopt;
  const std::optional<std::string> executable = record.deployment ? record.deployment->customSshExecutable : std::nullopt;
  const deploy::Connection connection = parts_.targetResolver->connect(record.environment, timeout, executable);
  if (record.archiveUploadState && record.archiveUploadState->cleanupPending) {
    const rt::JobPtr persistence = connectAndPersistConnectionDetails(id, connection.connectionHandle, record.initialConnectionDetails);
    auto self = shared_from_this();
    auto cleanup = [self, id, handle = connection.connectionHandle, path = record.archiveUploadState->path, persistence]() -> rt::Task<void> {
      std::exception_ptr failure;
      try {
        co_await self->deleteBackendArchive(id, handle, path);
      } catch (const std::exception&) {
        // However the clean-up ends, its connection details task goes; the failure passes on afterwards.
        failure = std::current_exception();
      }
      persistence->Cancel();
      if (failure) std::rethrow_exception(failure);
    };
    parts_.scope.Launch(cleanup, named("archive cleanup " + id));
    co_return;
  }
  const RemDevSessionPtr session =
      createSession(id, record.environment, record.environmentId, connection.connectionHandle, record.deployment, connection.promptHandler,
                    std::move(record.state), std::move(record.channelId), std::move(record.initialConnectionDetails),
                    std::move(record.archiveUploadState));
  session->connections()->start();
}

// ---- drop and archive clean-up ----

rt::Task<void> RemDevSessionManager::drop(std::string id) {
  const RemDevSessionPtr session = parts_.registry->get(id);
  if (!session) co_return;
  logger_->info(prefix(id) + "No socket holds the session; dropping it");
  const auto cause = std::make_exception_ptr(rt::CancellationException("Session " + id + " was dropped"));
  co_await session->close(cause);
  const std::optional<BackendArchiveUploadState> upload = session->archiveUploadState();
  if (upload) {
    BackendArchiveUploadState pending = *upload;
    pending.cleanupPending = true;
    if (!pending.cleanupPendingSinceMs) pending.cleanupPendingSinceMs = parts_.wallClock();
    co_await session->storeArchiveUploadState(pending);
  }
  parts_.registry->remove(id);
  if (upload) {
    co_await deleteBackendArchive(id, session->connectionHandle(), upload->path);
  } else {
    co_await deleteEntity(id);
  }
  logger_->info(prefix(id) + "Session disposed");
}

rt::Task<void> RemDevSessionManager::deleteBackendArchive(std::string id, std::string connectionHandle, std::string archivePath) {
  std::string host = connectionHandle;
  try {
    host = parts_.sshConnectionRegistry->get(connectionHandle).connectionInfo.host;
  } catch (const quill::util::IllegalArgumentException&) {
    // A handle that is not registered names itself in the warnings.
  }
  const int64_t firstSeen = parts_.wallClock();
  for (int attempt = 1;; ++attempt) {
    std::optional<int64_t> since;
    for (const auto& entity : RemDevSessionEntity::all()) {
      if (entity->id() != id) continue;
      if (const auto upload = entity->archiveUploadState()) since = upload->cleanupPendingSinceMs;
    }
    if (parts_.wallClock() - since.value_or(firstSeen) >= parts_.cleanup.givingUpAfter.count()) {
      logger_->warn(prefix(id) + "Giving up deleting the uploaded backend archive after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::hours>(parts_.cleanup.givingUpAfter).count() / 24) +
                    " days; it stays on " + host + " at " + archivePath);
      co_await deleteEntity(id);
      co_return;
    }
    std::exception_ptr failure;
    bool refused = false;
    try {
      const bool deleted = co_await parts_.archiveCleaner->delete_(connectionHandle, archivePath);
      if (deleted) {
        co_await deleteEntity(id);
        co_return;
      }
      logger_->warn(prefix(id) + "The tool agent did not delete the uploaded backend archive " + archivePath + " on " + host);
    } catch (const deploy::ArchivePathRejectedException&) {
      refused = true;
      failure = std::current_exception();
    } catch (const rt::CancellationException&) {
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) co_await rethrowWhenCancelled(failure);
    if (refused) {
      logger_->warn(prefix(id) + "The uploaded backend archive path is refused, so it is not deleted; it stays on " + host + " at " +
                        archivePath,
                    failure);
      co_await deleteEntity(id);
      co_return;
    }
    if (failure) logger_->warn(prefix(id) + "Failed to delete the uploaded backend archive", failure);
    co_await parts_.pause(parts_.cleanup.pauseAfter(attempt));
  }
}

// ---- streams ----

rt::Flow<BackendDeploymentState> RemDevSessionManager::status(std::string id) const {
  const auto registry = parts_.registry;
  auto sessionOf = registry->sessions().Watch().Map([id](SessionMap map) -> RemDevSessionPtr {
    for (const auto& [key, session] : *map) {
      if (key == id) return session;
    }
    return nullptr;
  });
  auto follow = [](RemDevSessionPtr session) -> rt::Flow<BackendDeploymentState> {
    if (!session) return idleOnly();
    return session->state().Watch().Map([session](RemDevSessionState state) -> BackendDeploymentState {
      const auto deployment = session->deployment();
      return RemDevSessionStateFuncs::toDeploymentState(state, deployment ? std::optional(deployment->request) : std::nullopt);
    });
  };
  return distinctValues(switchToLatest<RemDevSessionPtr, BackendDeploymentState>(distinctValues(sessionOf), follow));
}

rt::Flow<BackendDeploymentState> RemDevSessionManager::legacyStatus(std::string connectionHandle, std::string toolId) const {
  auto self = shared_from_this();
  auto sessionOf = parts_.registry->sessions().Watch().Map([connectionHandle, toolId](SessionMap map) -> RemDevSessionPtr {
    RemDevSessionPtr match;
    for (const auto& [key, session] : *map) {
      const auto deployment = session->deployment();
      if (session->connectionHandle() == connectionHandle && deployment && deployment->request.toolId == toolId) match = session;
    }
    return match;
  });
  auto follow = [self](RemDevSessionPtr session) -> rt::Flow<BackendDeploymentState> {
    if (!session) return idleOnly();
    return self->status(session->id());
  };
  return distinctValues(switchToLatest<RemDevSessionPtr, BackendDeploymentState>(distinctValues(sessionOf), follow));
}

namespace {

std::vector<std::string> openProjectsOf(const BackendStatus& status) {
  if (const auto* running = std::get_if<deploy::status::backend_status::Running>(&status)) return running->openProjects;
  return {};
}

// Each session's environment with its open projects, merged by environment in the sessions' order.
RemDevSessionManager::OpenProjects merged(const SessionEntries& sessions, const std::vector<std::vector<std::string>>& lists) {
  RemDevSessionManager::OpenProjects out;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const std::string environment = sessions[i].second->environmentId()->value.text();
    auto entry = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == environment; });
    if (entry == out.end()) entry = out.insert(out.end(), {environment, {}});
    for (const auto& project : lists[i]) {
      if (std::find(entry->second.begin(), entry->second.end(), project) == entry->second.end()) entry->second.push_back(project);
    }
  }
  return out;
}

// The merged open projects of one published map, anew whenever a session's list of projects changes.
rt::Flow<RemDevSessionManager::OpenProjects> openProjectsOfMap(SessionMap map) {
  return rt::MakeFlow<RemDevSessionManager::OpenProjects>([map](rt::FlowCollector<RemDevSessionManager::OpenProjects>& out) -> rt::Task<void> {
    if (map->empty()) {
      RemDevSessionManager::OpenProjects none;
      co_await out.Emit(std::move(none));
      co_return;
    }
    co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
      rt::Channel<bool> changed(rt::kConflated);
      for (const auto& entry : *map) {
        auto status = entry.second->backendStatus();
        auto watch = [status, changed]() -> rt::Task<void> {
          co_await status.Watch().Collect([&](const BackendStatus&) { changed.TrySend(true); });
        };
        scope.Launch(watch, rt::Start::kUndispatched);
      }
      std::optional<std::vector<std::vector<std::string>>> last;
      while (true) {
        co_await changed.Receive();
        std::vector<std::vector<std::string>> lists;
        for (const auto& entry : *map) lists.push_back(openProjectsOf(entry.second->backendStatus().Get()));
        if (last && *last == lists) continue;
        last = lists;
        co_await out.Emit(merged(*map, lists));
      }
    });
  });
}

}  // namespace

rt::Flow<RemDevSessionManager::OpenProjects> RemDevSessionManager::getOpenProjects() const {
  return switchToLatest<SessionMap, OpenProjects>(parts_.registry->sessions().Watch(), openProjectsOfMap);
}

}  // namespace app::daemon::endpoints::remDev::server::session
