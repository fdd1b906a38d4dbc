#pragma once
// What lets a restarted daemon find a remote command's local `ssh` client again: its durable record,
// keyed by (connection handle, process id) and identified by the client's pid and start instant; the
// handle of a live process found by pid; and the process kind that stands for such a client.

#include "daemon/core/runtime/process_handle.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/entities/ids/boxed_value.h"
#include "daemon/entities/ids/instant.h"
#include "daemon/openssh/impl/openssh_process.h"
#include "kernel/durable/durable.h"
#include "kernel/tendrildb/change.h"

#if defined(_WIN32)
#include "daemon/os/platform/windows_process_api.h"
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace app::daemon::endpoints::ssh {

using app::ids::Instant;
// The unique key of a record: (connection handle, process id), stored as {"first", "second"}.
struct Key {
  std::string first;
  std::string second;
  bool operator==(const Key&) const = default;
};
QUILL_RECORD(Key, first, second)

class SshCommandRecordEntity final : public tendrildb::Entity {
 public:
  explicit SshCommandRecordEntity(tendrildb::EID eid) : eid_(eid) {}
  tendrildb::EID eid() const override { return eid_; }
  std::string Text() const override { return "SshCommandRecordEntity(" + std::to_string(eid_) + ")"; }

  std::string connectionHandle() const;
  std::string processId() const;
  int64_t pid() const;
  Instant processStartInstant() const;
  bool keepAlive() const;
  void setKeepAlive(const tendrildb::ChangeScope& scope, bool value) const;

  class Type final : public quill::kernel::DurableEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<app::ids::BoxedPtr<Key>>& key;
    const tendrildb::RequiredAttr<std::string>& connectionHandle;
    const tendrildb::RequiredAttr<std::string>& processId;
    const tendrildb::RequiredAttr<int64_t>& pid;
    const tendrildb::RequiredAttr<app::ids::InstantPtr>& processStartInstant;
    const tendrildb::RequiredAttr<bool>& keepAlive;
  };
  // "app.daemon.endpoints.ssh.server.SshCommandRecordEntity"
  static const Type& type();

  static std::shared_ptr<const SshCommandRecordEntity> create(const tendrildb::ChangeScope& scope, const std::string& connectionHandle,
                                                              const std::string& processId, int64_t pid, Instant processStartInstant,
                                                              bool keepAlive);
  static std::shared_ptr<const SshCommandRecordEntity> find(const std::string& connectionHandle, const std::string& processId);
  static std::vector<std::shared_ptr<const SshCommandRecordEntity>> all();

 private:
  tendrildb::EID eid_;
};
using SshCommandRecordPtr = std::shared_ptr<const SshCommandRecordEntity>;

// A process of this machine found by pid, held so that a reused pid is never signalled: through a
// process descriptor on Linux, through a handle of the process on Windows (a process's id is not given
// to another while a handle of it is open).
class ProcessHandle {
 public:
  // None when no such process is running.
  static std::shared_ptr<ProcessHandle> of(int64_t pid);
#if defined(_WIN32)
  // With the calls of its exit wait (the system's by default).
  static std::shared_ptr<ProcessHandle> of(int64_t pid, std::shared_ptr<app::daemon::os::platform::ProcessWaitApi> calls);
#endif
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  int64_t pid() const { return process_.pid(); }
  bool isAlive() const;
  std::optional<Instant> startInstant() const;
  // SIGTERM, or SIGKILL with `force` (on Windows both end the process); the outcome is not reported.
  void terminate(bool force) const;
  // Returns once the process has ended; no thread waits meanwhile. IOException when the system
  // refuses the wait (on Windows also for a process that is not ours to wait on): that is no exit.
  quill::runtime::Task<void> onExit() const;

 private:
#if defined(_WIN32)
  ProcessHandle(app::daemon::runtime::ProcessHandle process, uintptr_t held, std::shared_ptr<app::daemon::os::platform::ProcessWaitApi> calls)
      : process_(process), held_(held), calls_(std::move(calls)) {}
#else
  ProcessHandle(app::daemon::runtime::ProcessHandle process, int pidfd) : process_(process), pidfd_(pidfd) {}
#endif
  app::daemon::runtime::ProcessHandle process_;
#if defined(_WIN32)
  uintptr_t held_;  // open for SYNCHRONIZE; 0 for a process that is not ours to wait on
  std::shared_ptr<app::daemon::os::platform::ProcessWaitApi> calls_;
#else
  int pidfd_;
#endif
};

// A command's client that an earlier daemon run started: it can be waited for and ended, not fed or read.
class RecoveredSshProcess final : public app::ssh::SshProcess {
 public:
  RecoveredSshProcess(std::string id, std::shared_ptr<ProcessHandle> processHandle)
      : id_(std::move(id)), processHandle_(std::move(processHandle)) {}
  // 0 whatever the process's own exit code was.
  quill::runtime::Task<int32_t> awaitFinished() override;
  void close(bool force) override { processHandle_->terminate(force); }
  quill::runtime::Task<void> closeInput() override { co_return; }
  void consumeInput(std::istream&) override {}
  void consumeInput(std::span<const uint8_t>) override {}
  std::optional<int32_t> getDynamicForwardingPort() const override { return std::nullopt; }
  quill::runtime::Flow<std::string> getErrorOutput() const override { return quill::runtime::FlowOf<std::string>({}); }
  std::string getId() const override { return id_; }
  quill::runtime::Flow<std::string> getOutput() const override { return quill::runtime::FlowOf<std::string>({}); }
  const std::shared_ptr<ProcessHandle>& processHandle() const { return processHandle_; }

 private:
  std::string id_;
  std::shared_ptr<ProcessHandle> processHandle_;
};

struct ProcessContextKey {
  std::string connectionHandle;
  std::string processId;
  static ProcessContextKey of(const SshCommandRecordEntity& record) { return {record.connectionHandle(), record.processId()}; }
  bool operator==(const ProcessContextKey&) const = default;
};
QUILL_RECORD(ProcessContextKey, connectionHandle, processId)

// A command this run started, with its sockets when it came from the /ssh area.
struct OwnedProcessContext {
  std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess> process;
  std::optional<ProcessSockets> sockets;
};
struct RecoveredProcessContext {
  std::shared_ptr<RecoveredSshProcess> process;
};
using ProcessContext = std::variant<OwnedProcessContext, RecoveredProcessContext>;
std::shared_ptr<app::ssh::SshProcess> processOf(const ProcessContext& context);

}  // namespace app::daemon::endpoints::ssh
