#pragma once
// The prompt bridge of one connection handle: every question OpenSSH (or the ssh-add listener) asks
// becomes a prompt event for every events client of the handle, and the first answer with the
// question's prompt id completes it. The registry keeps one bridge per handle for the daemon's life.

#include "daemon/endpoints/ssh/ws_model.h"
#include "daemon/openssh/impl/shared_flow.h"
#include "daemon/openssh/model.h"
#include "kernel/runtime/runtime.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace app::daemon::endpoints::ssh {

using quill::runtime::Task;
namespace os = app::daemon::openssh;

class WebSocketPromptHandler final : public os::SshPromptHandler {
 public:
  static constexpr size_t kReplay = 1;
  static constexpr size_t kBuffer = 100;

  // Never fail: any failure (a wrong or missing answer, a replaced or abandoned question) gives the
  // question's fallback: Cancel, NO or false.
  Task<os::AuthAnswer> handleAuth(std::string promptId, os::SshPrompt prompt) override;
  Task<os::FingerprintAnswer> handleFingerprint(std::string promptId, os::ssh_prompt::Fingerprint prompt) override;
  Task<bool> shouldAddKeyToSshAgent(std::string keyPath) override;
  // Inform the clients only.
  Task<void> onAuthSessionClose(std::string promptId) override;
  Task<void> reportError(std::string promptId, std::string message) override;
  Task<void> notifyAddKeyToAgentFailed(std::string keyPath, std::string error) override;

  // Asks one question and waits, without a time limit, for its answer. A newer question under the same
  // id cancels this one.
  Task<std::optional<ws::PromptAnswer>> handlePromptRequest(std::string promptId, ws::PromptRequest request);
  Task<std::optional<ws::PromptAnswer>> handlePromptRequest(std::string promptId, os::SshPrompt prompt);
  // Completes the pending question of the response's prompt id; a response for none is dropped.
  Task<void> processResponse(ws::PromptResponse response);
  // Each collection first gets the most recent event unless it is a cancel (leading cancels are skipped),
  // then every later one. Emitters wait while a collector is more than the buffer behind.
  quill::runtime::Flow<ws::PromptEvent> getSshEvents() const;

 private:
  using Slot = quill::runtime::CompletableDeferred<std::optional<ws::PromptAnswer>>;
  Task<void> emit(ws::PromptEvent event);

  std::mutex promptMutex_;  // guards pendingPrompts_ for one map operation at a time, never across a wait
  std::map<std::string, Slot> pendingPrompts_;
  os::impl::FinishMarkedSharedFlow<ws::PromptEvent> promptEvents_{kReplay, kBuffer};
};

class WebSocketPromptHandlerRegistry {
 public:
  std::shared_ptr<WebSocketPromptHandler> getOrCreate(const std::string& connectionHandle);
  // IllegalStateException "WebSocketPromptHandler not found for connection handle: <handle>".
  std::shared_ptr<WebSocketPromptHandler> get(const std::string& connectionHandle) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<WebSocketPromptHandler>> handlers_;
};

}  // namespace app::daemon::endpoints::ssh
