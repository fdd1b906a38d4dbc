#include "daemon/remdev/session/session_manager.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/session/manager_steps.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::remDev::server::session {

namespace rt = quill::runtime;
using namespace session_state;
using namespace manager_steps;
using quill::kernel::ChangeFuncs;

// ---- drop and archive clean-up ----

rt::Task<void> RemDevSessionManager::drop(std::string id) {
  const RemDevSessionPtr session = parts_.registry->get(id);
  if (!session) co_return;
  logger_->info(prefix(id) + "No socket holds the session; dropping it");
  const auto cause = std::make_exception_ptr(rt::CancellationException("Session " + id + " was dropped"));
  co_await session->close(cause);
  const std::optional<BackendArchiveUploadState> upload = session->archiveUploadState();
  std::exception_ptr unrecorded;
  if (upload) {
    BackendArchiveUploadState pending = *upload;
    pending.cleanupPending = true;
    if (!pending.cleanupPendingSinceMs) pending.cleanupPendingSinceMs = parts_.wallClock();
    unrecorded = co_await failureOf(session->storeArchiveUploadState(pending));
  }
  parts_.registry->remove(id);
  if (upload && !unrecorded) {
    co_await deleteBackendArchive(id, session->connectionHandle(), upload->path);
  } else if (upload) {
    // Nothing records the pending clean-up (the stored session is gone, with its environment, say), so
    // no later start would resume it: one attempt now is all the archive gets.
    logger_->warn(prefix(id) + "The pending clean-up cannot be stored; deleting the uploaded backend archive once", unrecorded);
    co_await deleteArchiveOnce(id, session->connectionHandle(), upload->path, hostOf(session->connectionHandle()));
    co_await deleteEntity(id);
  } else {
    co_await deleteEntity(id);
  }
  logger_->info(prefix(id) + "Session disposed");
}

std::string RemDevSessionManager::hostOf(const std::string& connectionHandle) const {
  try {
    return parts_.sshConnectionRegistry->get(connectionHandle).connectionInfo.host;
  } catch (const quill::util::IllegalArgumentException&) {
    return connectionHandle;  // a handle that is not registered names itself in the warnings
  }
}

rt::Task<int64_t> RemDevSessionManager::pendingSince(const std::string& id, int64_t firstSeen) {
  auto record = [&](const ChangeScope& scope) -> int64_t {
    const auto entity = RemDevSessionEntity::findById(id);
    std::optional<BackendArchiveUploadState> upload = entity ? entity->archiveUploadState() : std::nullopt;
    if (!upload) return firstSeen;
    if (upload->cleanupPendingSinceMs) return *upload->cleanupPendingSinceMs;
    upload->cleanupPendingSinceMs = firstSeen;
    entity->setArchiveUploadState(scope, *upload);
    return firstSeen;
  };
  std::optional<int64_t> since;
  auto store = [&]() -> rt::Task<void> { since = co_await ChangeFuncs::change(record); };
  if (const auto failure = co_await failureOf(store())) {
    logger_->warn(prefix(id) + "Cannot store when the archive clean-up became pending", failure);
  }
  co_return since.value_or(firstSeen);
}

rt::Task<RemDevSessionManager::ArchiveDeletion> RemDevSessionManager::deleteArchiveOnce(std::string id, std::string connectionHandle,
                                                                                       std::string archivePath, std::string host) {
  std::exception_ptr failure;
  bool refused = false;
  try {
    const bool deleted = co_await parts_.archiveCleaner->delete_(connectionHandle, archivePath);
    if (deleted) co_return ArchiveDeletion::kDeleted;
    logger_->warn(prefix(id) + "The tool agent did not delete the uploaded backend archive " + archivePath + " on " + host);
    co_return ArchiveDeletion::kNotDeleted;
  } catch (const deploy::ArchivePathRejectedException&) {
    refused = true;
    failure = std::current_exception();
  } catch (const rt::CancellationException&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await rethrowWhenCancelled(failure);
  if (refused) {
    logger_->warn(prefix(id) + "The uploaded backend archive path is refused, so it is not deleted; it stays on " + host + " at " + archivePath,
                  failure);
    co_return ArchiveDeletion::kRefused;
  }
  logger_->warn(prefix(id) + "Failed to delete the uploaded backend archive", failure);
  co_return ArchiveDeletion::kFailed;
}

rt::Task<void> RemDevSessionManager::deleteBackendArchive(std::string id, std::string connectionHandle, std::string archivePath) {
  const std::string host = hostOf(connectionHandle);
  // Stored the first time it is missing, so that the week's clock does not start again at every start.
  const int64_t since = co_await pendingSince(id, parts_.wallClock());
  for (int attempt = 1;; ++attempt) {
    if (parts_.wallClock() - since >= parts_.cleanup.givingUpAfter.count()) {
      logger_->warn(prefix(id) + "Giving up deleting the uploaded backend archive after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::hours>(parts_.cleanup.givingUpAfter).count() / 24) +
                    " days; it stays on " + host + " at " + archivePath);
      co_await deleteEntity(id);
      co_return;
    }
    const ArchiveDeletion outcome = co_await deleteArchiveOnce(id, connectionHandle, archivePath, host);
    if (outcome == ArchiveDeletion::kRefused) {
      co_await deleteEntity(id);
      co_return;
    }
    if (outcome == ArchiveDeletion::kDeleted) {
      const auto failure = co_await failureOf(deleteEntity(id));
      if (!failure) co_return;
      logger_->warn(prefix(id) + "Failed to delete the uploaded backend archive", failure);
    }
    co_await parts_.pause(parts_.cleanup.pauseAfter(attempt));
  }
}

}  // namespace app::daemon::endpoints::remDev::server::session
