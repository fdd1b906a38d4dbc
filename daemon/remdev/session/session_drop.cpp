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

}  // namespace app::daemon::endpoints::remDev::server::session
