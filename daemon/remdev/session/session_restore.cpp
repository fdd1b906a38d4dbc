#include "daemon/remdev/session/session_manager.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "daemon/remdev/session/manager_steps.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::remDev::server::session {

namespace rt = quill::runtime;
using namespace session_state;
using namespace manager_steps;
using agent::AgentConnectionDetails;
using agent::AgentConnectionDetailsPersistenceFuncs;
using quill::kernel::ChangeFuncs;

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
    if (const auto failure = co_await failureOf(restoreRecord(std::move(record)))) {
      logger_->warn(prefix(id) + "Error restoring the session", failure);
    }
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
  // The connection was opened for this session alone: a restore that fails gives it back.
  try {
    adoptRestoredConnection(std::move(record), connection);
  } catch (...) {  // whatever the failure, the connection goes back and the failure passes on
    parts_.sshConnectionRegistry->unregister(connection.connectionHandle);
    throw;
  }
}

void RemDevSessionManager::adoptRestoredConnection(RemDevSessionRecord record, const deploy::Connection& connection) {
  const std::string id = record.id;
  if (parts_.beforeAdoption) parts_.beforeAdoption(id, connection.connectionHandle);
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
    return;
  }
  const RemDevSessionPtr session =
      createSession(id, record.environment, record.environmentId, connection.connectionHandle, record.deployment, connection.promptHandler,
                    std::move(record.state), std::move(record.channelId), std::move(record.initialConnectionDetails),
                    std::move(record.archiveUploadState));
  session->connections()->start();
}

}  // namespace app::daemon::endpoints::remDev::server::session
