#include "daemon/openssh/impl/openssh_process.h"

#include "daemon/openssh/impl/event_parser.h"
#include "kernel/runtime/job.h"

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
namespace se = app::ssh::ssh_error;

OpenSshProcess::OpenSshProcess(std::string id, std::vector<std::string> command,
                               std::shared_ptr<SshPromptHandler> promptHandler,
                               std::optional<int32_t> dynamicForwardingPort, const ProcessDescription& description,
                               std::optional<se::SshAgentConflict> sshAgentConflict, rt::Scope scope,
                               std::vector<std::string> unreadableKeys)
    : id_(std::move(id)),
      command_(std::move(command)),
      promptHandler_(std::move(promptHandler)),
      dynamicForwardingPort_(dynamicForwardingPort),
      sshAgentConflict_(std::move(sshAgentConflict)),
      unreadableKeys_(std::move(unreadableKeys)),
      child_(startProcess(description)) {
  const std::string pid = std::to_string(child_->pid());
  stdout_ = std::make_unique<InputStreamRepeatableFlow>(scope, pid + " stdout", child_->takeOutput());
  stderr_ = std::make_unique<InputStreamRepeatableFlow>(scope, pid + " stderr", child_->takeErrorOutput());
  auto pipeline = [lines = getErrorOutput(), events = events_, errors = errors_, unreadableKeys = unreadableKeys_,
                   conflict = sshAgentConflict_]() -> Task<void> {
    co_await runEventPipeline(lines, events, errors, unreadableKeys, conflict);
  };
  errorJob_ = scope.Launch(pipeline);
}

// Publishes the events of standard error; an authentication failure while some keys were unreadable is
// held to the end and preceded by one permission error per unreadable key.
Task<void> OpenSshProcess::runEventPipeline(rt::Flow<std::string> lines, FinishMarkedSharedFlow<SshEvent> events,
                                            rt::StateVar<std::vector<app::ssh::SshError>> errors,
                                            std::vector<std::string> unreadableKeys,
                                            std::optional<se::SshAgentConflict> conflict) {
  auto publish = [&](SshEvent event) -> Task<void> {
    if (const auto* e = std::get_if<ssh_event::SshErrorEvent>(&event)) {
      errors.Update([&](const std::vector<app::ssh::SshError>& list) {
        auto next = list;
        next.push_back(e->error);
        return next;
      });
    }
    co_await events.onNext(std::move(event));
  };
  std::exception_ptr failure;
  try {
    std::optional<SshEvent> held;
    co_await SshEventParser::toEventFlow(lines).Collect([&](SshEvent event) -> Task<void> {
      const auto* e = std::get_if<ssh_event::SshErrorEvent>(&event);
      if (e && std::holds_alternative<se::AuthenticationError>(e->error) && !unreadableKeys.empty()) {
        held = std::move(event);
        co_return;
      }
      co_await publish(std::move(event));
    });
    if (held) {
      for (const auto& key : unreadableKeys) {
        SshEvent denied = ssh_event::SshErrorEvent{se::KeyPermissionDenied{key}};
        co_await publish(std::move(denied));
      }
      co_await publish(std::move(*held));
    }
    if (conflict) {
      SshEvent reported = ssh_event::SshErrorEvent{*conflict};
      co_await publish(std::move(reported));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto finish = [events]() -> Task<void> { co_await events.onFinish(); };
  co_await rt::WithContext(rt::NonCancellable(), finish);
  if (failure) std::rethrow_exception(failure);
}

OpenSshProcess::~OpenSshProcess() = default;

quill::runtime::Flow<std::string> OpenSshProcess::getErrorOutput() const { return stderr_->stringFlow().flow(); }
quill::runtime::Flow<std::string> OpenSshProcess::getOutput() const { return stdout_->stringFlow().flow(); }
quill::runtime::Flow<SshEvent> OpenSshProcess::events() const { return events_.flow(); }

Task<std::vector<app::ssh::SshError>> OpenSshProcess::awaitErrors() {
  co_await rt::Join(errorJob_);
  co_return errors_.Get();
}

Task<int32_t> OpenSshProcess::awaitFinished() { co_return co_await child_->awaitExit(); }

void OpenSshProcess::close(bool force) { child_->terminate(force); }

Task<void> OpenSshProcess::closeInput() {
  child_->closeInput();
  co_return;
}

void OpenSshProcess::consumeInput(std::istream& input) {
  std::vector<uint8_t> buffer(16384);
  while (input) {
    input.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<size_t>(input.gcount());
    if (n == 0) break;
    child_->writeInput(std::span<const uint8_t>(buffer.data(), n));
  }
}

void OpenSshProcess::consumeInput(std::span<const uint8_t> bytes) { child_->writeInput(bytes); }

}  // namespace app::daemon::openssh::impl
