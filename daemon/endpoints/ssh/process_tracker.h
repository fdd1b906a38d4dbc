#pragma once
// The daemon's one register of the `ssh` clients that run remote commands. Each tracked command has
// an in-memory context, a durable record (when its client's start instant is known) and watchers
// that publish its SSH errors and then its exit on the events of its connection. At start-up the
// records of the previous run are reconciled: live clients marked keep-alive are followed again,
// other live ones are killed, and every other record is dropped.

#include "daemon/endpoints/ssh/command_records.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/endpoints/ssh/ws_model.h"
#include "daemon/openssh/impl/shared_flow.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::endpoints::ssh {

// Held through a shared pointer (std::make_shared): each watcher task holds the tracker, since at a
// shutdown a watcher may still finish its command after every other owner has let go.
class SshProcessTracker : public std::enable_shared_from_this<SshProcessTracker> {
 public:
  static constexpr std::chrono::seconds kKillTimeout{5};
  static constexpr size_t kEventBuffer = 100;

  SshProcessTracker(std::shared_ptr<ProcessSocketManager> socketManager, quill::runtime::Scope scope)
      : socketManager_(std::move(socketManager)), scope_(std::move(scope)) {}

  // Records the command, binds its two sockets and starts its watchers; the socket paths, "-io" first.
  Task<std::pair<std::string, std::string>> track(std::string connectionHandle, std::string processId,
                                                  std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess> process);
  // False only for a command not tracked under this handle.
  Task<bool> closeInput(std::string connectionHandle, std::string processId);
  Task<bool> terminateProcess(std::string connectionHandle, std::string processId);
  // Whether a durable record was found and changed; acts on the next start-up only.
  Task<bool> setCommandKeepAlive(std::string connectionHandle, std::string processId, bool keepAlive);
  // The events of one connection published after each collection starts; never ends.
  quill::runtime::Flow<ws::ProcessEvent> getAggregatedProcessEvents(std::string connectionHandle) const;
  std::shared_ptr<app::ssh::SshProcess> findProcess(const std::string& processId) const;
  // Follows a command of another area without sockets and marks it keep-alive; a key already tracked
  // changes nothing.
  Task<void> trackProcessAcrossRestarts(std::string connectionHandle, std::shared_ptr<app::ssh::SshProcess> process);
  Task<void> reconcileSshCommandRecords();

  // Whether the process ended within the time-out (or is gone at its end).
  static Task<bool> awaitExit(std::shared_ptr<ProcessHandle> handle, std::chrono::milliseconds timeout);

 private:
  using Entry = std::pair<ProcessContextKey, ProcessContext>;
  using Published = std::pair<std::string, ws::ProcessEvent>;

  Task<ProcessContext> doTrack(std::string connectionHandle, std::string processId,
                               std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess> process, bool createSockets);
  quill::runtime::JobPtr subscribeToSshErrors(ProcessContextKey key, std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess> process);
  void subscribeToProcessFinish(ProcessContextKey key, ProcessContext context, quill::runtime::JobPtr errorWatcher);
  Task<void> finishProcess(ProcessContextKey key, ProcessContext context, bool exited);
  Task<void> deleteCommandRecord(ProcessContextKey key);
  Task<bool> terminateHandle(std::shared_ptr<ProcessHandle> handle);
  void trackRecoveredIfNeeded(ProcessContextKey key, std::shared_ptr<ProcessHandle> handle);

  std::optional<ProcessContext> lookup(const ProcessContextKey& key) const;
  void put(ProcessContextKey key, ProcessContext context);
  void remove(const ProcessContextKey& key);

  std::shared_ptr<ProcessSocketManager> socketManager_;
  quill::runtime::Scope scope_;
  app::daemon::openssh::impl::FinishMarkedSharedFlow<Published> processEvents_{0, kEventBuffer};
  mutable std::mutex contextsMutex_;  // held for one look-up or replacement, never across a wait
  std::vector<Entry> processContexts_;  // in insertion order
  quill::runtime::Mutex trackingMutex_;
};

}  // namespace app::daemon::endpoints::ssh
