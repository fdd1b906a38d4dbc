#include "daemon/endpoints/ssh/process_tracker.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/conversions.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;
using app::daemon::openssh::impl::OpenSshProcess;
using quill::kernel::ChangeFuncs;

namespace {

// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kTrackerLogger = app::logger::taggedLogger("SshProcessTracker");
const std::shared_ptr<app::logger::TaggedLogger>& trackerLog() { return kTrackerLogger; }

// What reconciliation needs of a record, read before anything waits.
struct RecordData {
  ProcessContextKey key;
  int64_t pid = 0;
  Instant startInstant;
  bool keepAlive = false;
};

}  // namespace

std::optional<ProcessContext> SshProcessTracker::lookup(const ProcessContextKey& key) const {
  std::lock_guard lock(contextsMutex_);
  for (const auto& [k, context] : processContexts_) {
    if (k == key) return context;
  }
  return std::nullopt;
}

void SshProcessTracker::put(ProcessContextKey key, ProcessContext context) {
  std::lock_guard lock(contextsMutex_);
  for (auto& [k, existing] : processContexts_) {
    if (k == key) {
      existing = std::move(context);
      return;
    }
  }
  processContexts_.emplace_back(std::move(key), std::move(context));
}

void SshProcessTracker::remove(const ProcessContextKey& key) {
  std::lock_guard lock(contextsMutex_);
  std::erase_if(processContexts_, [&](const Entry& entry) { return entry.first == key; });
  // Made by whichever pool thread tracked a command, the room would outlast that thread on its heap.
  if (processContexts_.empty()) processContexts_.shrink_to_fit();
}

Task<std::pair<std::string, std::string>> SshProcessTracker::track(std::string connectionHandle, std::string processId,
                                                                   std::shared_ptr<OpenSshProcess> process) {
  const ProcessContext context = co_await doTrack(std::move(connectionHandle), std::move(processId), std::move(process), true);
  const auto& sockets = *std::get<OwnedProcessContext>(context).sockets;
  co_return std::make_pair(sockets.stdinStdoutSocketPath, sockets.stderrSocketPath);
}

Task<ProcessContext> SshProcessTracker::doTrack(std::string connectionHandle, std::string processId,
                                                std::shared_ptr<OpenSshProcess> process, bool createSockets) {
  if (const auto millis = process->startInstantMillis()) {
    const Instant started = Instant::ofEpochMilli(*millis);
    const int64_t pid = process->pid();
    const auto record = [&](const tendrildb::ChangeScope& scope) {
      SshCommandRecordEntity::create(scope, connectionHandle, processId, pid, started, false);
    };
    co_await ChangeFuncs::change(record);
  } else {
    trackerLog()->warn("SSH command " + processId + " started without process start instant; skipping durable command record");
  }
  std::optional<ProcessSockets> sockets;
  if (createSockets) sockets = socketManager_->createSocketsForProcess(processId, process);
  ProcessContextKey key{connectionHandle, processId};
  const ProcessContext context = OwnedProcessContext{process, sockets};
  put(key, context);
  rt::JobPtr errors = subscribeToSshErrors(key, process);
  subscribeToProcessFinish(key, context, std::move(errors));
  co_return context;
}

rt::JobPtr SshProcessTracker::subscribeToSshErrors(ProcessContextKey key, std::shared_ptr<OpenSshProcess> process) {
  return scope_.Launch([self = shared_from_this(), this, key, process]() -> Task<void> {
    const auto publishError = [&](app::daemon::openssh::SshEvent event) -> Task<void> {
      const auto* error = std::get_if<app::daemon::openssh::ssh_event::SshErrorEvent>(&event);
      if (!error) co_return;
      Published published{key.connectionHandle, ws::process_event::ErrorEvent{key.processId, ModelConversionsFuncs::toApi(error->error)}};
      co_await processEvents_.onNext(std::move(published));
    };
    co_await process->events().Collect(publishError);
  });
}

void SshProcessTracker::subscribeToProcessFinish(ProcessContextKey key, ProcessContext context, rt::JobPtr errorWatcher) {
  scope_.Launch([self = shared_from_this(), this, key, context, errorWatcher]() -> Task<void> {
    std::exception_ptr failure;
    bool exited = false;
    try {
      const int32_t exitCode = co_await processOf(context)->awaitFinished();
      exited = true;
      co_await rt::Join(errorWatcher);
      Published published{key.connectionHandle, ws::process_event::ProcessExited{key.processId, exitCode}};
      co_await processEvents_.onNext(std::move(published));
    } catch (...) {
      failure = std::current_exception();
    }
    auto finish = [this, key, context, exited]() -> Task<void> { co_await finishProcess(key, context, exited); };
    co_await rt::WithContext(rt::NonCancellable(), finish);
    if (failure) std::rethrow_exception(failure);
  });
}

// A command whose client has not exited (the daemon is stopping) keeps its record for the next start-up.
Task<void> SshProcessTracker::finishProcess(ProcessContextKey key, ProcessContext context, bool exited) {
  if (const auto* owned = std::get_if<OwnedProcessContext>(&context); owned && owned->sockets) owned->sockets->cleanup();
  remove(key);
  if (!exited) co_return;
  try {
    co_await deleteCommandRecord(key);
  } catch (...) {
    const auto failure = std::current_exception();
    if (rt::IsCancellation(failure)) throw;
    trackerLog()->warn("Failed to remove SSH command record " + key.processId + " after process exit", failure);
  }
}

Task<void> SshProcessTracker::deleteCommandRecord(ProcessContextKey key) {
  const auto removeRecord = [&](const tendrildb::ChangeScope& scope) {
    if (const auto record = SshCommandRecordEntity::find(key.connectionHandle, key.processId)) scope.delete_(*record);
  };
  co_await ChangeFuncs::change(removeRecord);
}

Task<bool> SshProcessTracker::closeInput(std::string connectionHandle, std::string processId) {
  const auto context = lookup(ProcessContextKey{connectionHandle, processId});
  if (!context) {
    trackerLog()->warn("Process " + processId + " not found in connection " + connectionHandle);
    co_return false;
  }
  const auto* owned = std::get_if<OwnedProcessContext>(&*context);
  if (!owned) {
    trackerLog()->warn("Process " + processId + " in connection " + connectionHandle + " does not have input available");
    co_return true;
  }
  if (!owned->sockets) {
    trackerLog()->warn("Input for process " + processId + " in connection " + connectionHandle + " is not tracked");
    co_return true;
  }
  co_await owned->sockets->activeStdinReader->stopAndJoin();
  co_await owned->process->closeInput();
  co_return true;
}

Task<bool> SshProcessTracker::terminateProcess(std::string connectionHandle, std::string processId) {
  const auto context = lookup(ProcessContextKey{connectionHandle, processId});
  if (!context) {
    trackerLog()->warn("Process " + processId + " not found in connection " + connectionHandle);
    co_return false;
  }
  if (const auto* owned = std::get_if<OwnedProcessContext>(&*context)) {
    owned->process->close(false);
    co_return true;
  }
  co_return co_await terminateHandle(std::get<RecoveredProcessContext>(*context).process->processHandle());
}

Task<bool> SshProcessTracker::setCommandKeepAlive(std::string connectionHandle, std::string processId, bool keepAlive) {
  const auto setFlag = [&](const tendrildb::ChangeScope& scope) {
    const auto record = SshCommandRecordEntity::find(connectionHandle, processId);
    if (record) record->setKeepAlive(scope, keepAlive);
    return record != nullptr;
  };
  const bool found = co_await ChangeFuncs::change(setFlag);
  co_return found;
}

rt::Flow<ws::ProcessEvent> SshProcessTracker::getAggregatedProcessEvents(std::string connectionHandle) const {
  return rt::MakeFlow<ws::ProcessEvent>([events = processEvents_, connectionHandle](rt::FlowCollector<ws::ProcessEvent>& out) -> Task<void> {
    const auto forward = [&](Published published) -> Task<void> {
      if (published.first == connectionHandle) co_await out.Emit(std::move(published.second));
    };
    co_await events.flow().Collect(forward);
  });
}

std::shared_ptr<app::ssh::SshProcess> SshProcessTracker::findProcess(const std::string& processId) const {
  std::lock_guard lock(contextsMutex_);
  for (const auto& [key, context] : processContexts_) {
    if (key.processId == processId) return processOf(context);
  }
  return nullptr;
}

Task<void> SshProcessTracker::trackProcessAcrossRestarts(std::string connectionHandle, std::shared_ptr<app::ssh::SshProcess> process) {
  if (auto owned = std::dynamic_pointer_cast<OpenSshProcess>(process)) {
    const auto trackOnce = [&]() -> Task<void> {
      if (lookup(ProcessContextKey{connectionHandle, owned->getId()})) co_return;
      co_await doTrack(connectionHandle, owned->getId(), owned, false);
      const bool marked = co_await setCommandKeepAlive(connectionHandle, owned->getId(), true);
      (void)marked;
    };
    co_await trackingMutex_.WithLock(trackOnce);
  } else if (!std::dynamic_pointer_cast<RecoveredSshProcess>(process)) {
    trackerLog()->error("Unknown process type: " + (process ? process->getId() : std::string("null")));
  }
}

Task<bool> SshProcessTracker::awaitExit(std::shared_ptr<ProcessHandle> handle, std::chrono::milliseconds timeout) {
  const auto waitForExit = [handle]() -> Task<bool> {
    co_await handle->onExit();
    co_return true;
  };
  std::optional<bool> exited;
  try {
    exited = co_await rt::WithTimeoutOrNull(timeout, waitForExit);
  } catch (const quill::util::IOException&) {  // no wait could be made: the process is asked below
  }
  co_return exited.value_or(!handle->isAlive());
}

Task<bool> SshProcessTracker::terminateHandle(std::shared_ptr<ProcessHandle> handle) {
  trackerLog()->info("Kill " + std::to_string(handle->pid()));
  handle->terminate(false);
  const bool ended = co_await awaitExit(handle, kKillTimeout);
  if (ended) co_return true;
  trackerLog()->info("Force kill " + std::to_string(handle->pid()));
  handle->terminate(true);
  co_return co_await awaitExit(handle, kKillTimeout);
}

void SshProcessTracker::trackRecoveredIfNeeded(ProcessContextKey key, std::shared_ptr<ProcessHandle> handle) {
  if (lookup(key)) return;
  const ProcessContext context = RecoveredProcessContext{std::make_shared<RecoveredSshProcess>(key.processId, handle)};
  put(key, context);
  scope_.Launch([self = shared_from_this(), this, key, context, handle]() -> Task<void> {
    try {
      co_await handle->onExit();
    } catch (const quill::util::IOException&) {  // logged below: no exit was seen, the record stays
      trackerLog()->warn("Cannot follow process " + std::to_string(handle->pid()) + ": its record stays", std::current_exception());
      co_return;
    }
    co_await finishProcess(key, context, true);
  });
}

Task<void> SshProcessTracker::reconcileSshCommandRecords() {
  std::vector<RecordData> records;
  for (const auto& record : SshCommandRecordEntity::all()) {
    records.push_back(RecordData{ProcessContextKey::of(*record), record->pid(), record->processStartInstant(), record->keepAlive()});
  }
  std::vector<std::pair<RecordData, std::shared_ptr<ProcessHandle>>> recover;
  std::vector<std::pair<RecordData, std::shared_ptr<ProcessHandle>>> drop;
  for (const auto& record : records) {
    auto handle = ProcessHandle::of(record.pid);
    if (handle && (!handle->isAlive() || handle->startInstant() != record.startInstant)) handle = nullptr;
    trackerLog()->info("Recovering process with pid=" + std::to_string(record.pid) + ", keepAlive=" + (record.keepAlive ? "true" : "false") +
                ", process found: " + (handle ? "true" : "false"));
    (handle && record.keepAlive ? recover : drop).emplace_back(record, handle);
  }
  // No structured bindings across these suspensions: GCC 12 miscompiles them in coroutines.
  for (const auto& entry : drop) {
    if (entry.second) {
      std::shared_ptr<ProcessHandle> handle = entry.second;
      const bool ended = co_await terminateHandle(std::move(handle));
      (void)ended;  // the record goes either way
    }
    co_await deleteCommandRecord(entry.first.key);
  }
  for (const auto& entry : recover) trackRecoveredIfNeeded(entry.first.key, entry.second);
}

}  // namespace app::daemon::endpoints::ssh
