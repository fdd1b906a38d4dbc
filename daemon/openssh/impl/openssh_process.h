#pragma once
// A running `ssh` or `sftp` child of the daemon: its output as replayable streams, the SSH events read
// from its standard error, the SSH errors among them, its input and its end.

#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/input_stream_flow.h"
#include "daemon/openssh/model.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/state.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

class OpenSshProcess final : public app::ssh::SshProcess {
 public:
  static constexpr size_t kEventReplay = 20;
  // Starts the child; the start failure (ProcessStartException) leaves the constructor.
  OpenSshProcess(std::string id, std::vector<std::string> command, std::shared_ptr<SshPromptHandler> promptHandler,
                 std::optional<int32_t> dynamicForwardingPort, const ProcessDescription& description,
                 std::optional<app::ssh::ssh_error::SshAgentConflict> sshAgentConflict, quill::runtime::Scope scope,
                 std::vector<std::string> unreadableKeys);
  ~OpenSshProcess() override;

  Task<std::vector<app::ssh::SshError>> awaitErrors() override;
  Task<int32_t> awaitFinished() override;
  void close(bool force) override;
  Task<void> closeInput() override;
  void consumeInput(std::istream& input) override;
  void consumeInput(std::span<const uint8_t> bytes) override;
  std::optional<int32_t> getDynamicForwardingPort() const override { return dynamicForwardingPort_; }
  quill::runtime::Flow<std::string> getErrorOutput() const override;
  std::string getId() const override { return id_; }
  quill::runtime::Flow<std::string> getOutput() const override;

  const std::vector<std::string>& command() const { return command_; }
  const std::shared_ptr<SshPromptHandler>& promptHandler() const { return promptHandler_; }
  quill::runtime::Flow<SshEvent> events() const;
  const InputStreamRepeatableFlow& stdoutFlow() const { return *stdout_; }
  const InputStreamRepeatableFlow& stderrFlow() const { return *stderr_; }
  int64_t pid() const { return child_->pid(); }
  // Until the exit of the local client has been collected.
  bool isAlive() const { return !child_->exitCode().has_value(); }
  std::optional<int64_t> startInstantMillis() const { return child_->startInstantMillis(); }

 private:
  static Task<void> runEventPipeline(quill::runtime::Flow<std::string> lines, FinishMarkedSharedFlow<SshEvent> events,
                                     quill::runtime::StateVar<std::vector<app::ssh::SshError>> errors,
                                     std::vector<std::string> unreadableKeys,
                                     std::optional<app::ssh::ssh_error::SshAgentConflict> conflict);

  std::string id_;
  std::vector<std::string> command_;
  std::shared_ptr<SshPromptHandler> promptHandler_;
  std::optional<int32_t> dynamicForwardingPort_;
  std::optional<app::ssh::ssh_error::SshAgentConflict> sshAgentConflict_;
  std::vector<std::string> unreadableKeys_;
  std::shared_ptr<ChildProcess> child_;
  std::unique_ptr<InputStreamRepeatableFlow> stdout_;
  std::unique_ptr<InputStreamRepeatableFlow> stderr_;
  FinishMarkedSharedFlow<SshEvent> events_{kEventReplay};
  quill::runtime::StateVar<std::vector<app::ssh::SshError>> errors_{{}};
  quill::runtime::JobPtr errorJob_;
};

}  // namespace app::daemon::openssh::impl
