#include "daemon/endpoints/ssh/prompt_bridge.h"

#include "daemon/endpoints/ssh/conversions.h"
#include "daemon/openssh/impl/listener.h"
#include "kernel/base/errors.h"

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;
namespace pe = ws::prompt_event;

namespace {

const char* answerKind(const ws::PromptAnswer& answer) {
  static constexpr const char* kNames[] = {"AuthAnswer", "FingerprintAnswer", "SshAddAnswer"};
  return kNames[answer.index()];
}

const char* promptKind(const os::SshPrompt& prompt) {
  static constexpr const char* kNames[] = {"Password", "Passphrase", "Fingerprint", "Generic"};
  return kNames[prompt.index()];
}

[[noreturn]] void wrongAnswer(const std::string& kind, const std::optional<ws::PromptAnswer>& answer) {
  if (!answer) throw quill::util::IllegalStateException("No answer for prompt " + kind);
  throw quill::util::IllegalStateException("Websocket client returned wrong type of answer for prompt " + kind + ": " +
                                           answerKind(*answer));
}

}  // namespace

Task<std::optional<ws::PromptAnswer>> WebSocketPromptHandler::handlePromptRequest(std::string promptId,
                                                                                 ws::PromptRequest request) {
  const Slot slot;  // no parent: only an answer, a newer question or this wait's end settle it
  {
    std::lock_guard lock(promptMutex_);
    auto [entry, inserted] = pendingPrompts_.try_emplace(promptId, slot);
    if (!inserted) {
      entry->second.CompleteExceptionally(std::make_exception_ptr(rt::CancellationException("Replaced by a newer prompt")));
      entry->second = slot;
    }
  }
  std::exception_ptr failure;
  std::optional<ws::PromptAnswer> answer;
  try {
    ws::PromptEvent asked = pe::PromptRequestEvent{std::move(request)};
    co_await emit(std::move(asked));
    answer = co_await slot.Await();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(promptMutex_);
    const auto found = pendingPrompts_.find(promptId);
    if (found != pendingPrompts_.end() && found->second.job() == slot.job()) pendingPrompts_.erase(found);
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

Task<std::optional<ws::PromptAnswer>> WebSocketPromptHandler::handlePromptRequest(std::string promptId, os::SshPrompt prompt) {
  ws::PromptRequest request = ModelConversionsFuncs::toApi(prompt, promptId);
  co_return co_await handlePromptRequest(std::move(promptId), std::move(request));
}

Task<os::AuthAnswer> WebSocketPromptHandler::handleAuth(std::string promptId, os::SshPrompt prompt) {
  const rt::Context context = co_await rt::CurrentContext();
  try {
    const std::string kind = promptKind(prompt);
    const auto answer = co_await handlePromptRequest(std::move(promptId), std::move(prompt));
    if (auto converted = answer ? ModelConversionsFuncs::toDomainAuth(*answer) : std::nullopt) co_return *converted;
    wrongAnswer(kind, answer);
  } catch (...) {
    // The task's own cancellation passes; a replaced or unanswerable prompt is refused.
    if (auto own = rt::PendingCancellation(&context)) std::rethrow_exception(own);
  }
  co_return os::AuthAnswer(os::auth_answer::Cancel{});
}

Task<os::FingerprintAnswer> WebSocketPromptHandler::handleFingerprint(std::string promptId, os::ssh_prompt::Fingerprint prompt) {
  const rt::Context context = co_await rt::CurrentContext();
  try {
    os::SshPrompt asked = std::move(prompt);
    const auto answer = co_await handlePromptRequest(std::move(promptId), std::move(asked));
    if (auto converted = answer ? ModelConversionsFuncs::toDomainFingerprint(*answer) : std::nullopt) co_return *converted;
    wrongAnswer("Fingerprint", answer);
  } catch (...) {
    // The task's own cancellation passes; a replaced or unanswerable prompt is refused.
    if (auto own = rt::PendingCancellation(&context)) std::rethrow_exception(own);
  }
  co_return os::FingerprintAnswer::NO;
}

Task<bool> WebSocketPromptHandler::shouldAddKeyToSshAgent(std::string keyPath) {
  const rt::Context context = co_await rt::CurrentContext();
  try {
    std::string promptId = os::impl::randomUuid();
    ws::PromptRequest request = ws::prompt_request::SshAddPrompt{std::move(keyPath), promptId};
    const auto answer = co_await handlePromptRequest(std::move(promptId), std::move(request));
    if (const auto* add = answer ? std::get_if<ws::prompt_answer::SshAddAnswer>(&*answer) : nullptr) co_return add->answer;
    wrongAnswer("SshAddPrompt", answer);
  } catch (...) {
    // The task's own cancellation passes; a replaced or unanswerable prompt is refused.
    if (auto own = rt::PendingCancellation(&context)) std::rethrow_exception(own);
  }
  co_return false;
}

Task<void> WebSocketPromptHandler::onAuthSessionClose(std::string promptId) {
  ws::PromptEvent event = pe::PromptCancelEvent{ws::PromptCancel{std::move(promptId)}};
  co_await emit(std::move(event));
}

Task<void> WebSocketPromptHandler::reportError(std::string promptId, std::string message) {
  ws::PromptEvent event = pe::PromptErrorEvent{ws::prompt_error::AuthError{std::move(message), std::move(promptId)}};
  co_await emit(std::move(event));
}

Task<void> WebSocketPromptHandler::notifyAddKeyToAgentFailed(std::string keyPath, std::string error) {
  ws::PromptEvent event = pe::PromptErrorEvent{ws::prompt_error::SshAddError{std::move(keyPath), std::move(error)}};
  co_await emit(std::move(event));
}

Task<void> WebSocketPromptHandler::processResponse(ws::PromptResponse response) {
  std::lock_guard lock(promptMutex_);
  const auto found = pendingPrompts_.find(response.promptId);
  if (found != pendingPrompts_.end()) found->second.Complete(std::optional<ws::PromptAnswer>(std::move(response.answer)));
  co_return;
}

Task<void> WebSocketPromptHandler::emit(ws::PromptEvent event) { co_await promptEvents_.onNext(std::move(event)); }

rt::Flow<ws::PromptEvent> WebSocketPromptHandler::getSshEvents() const {
  return rt::MakeFlow<ws::PromptEvent>([events = promptEvents_](rt::FlowCollector<ws::PromptEvent>& out) -> Task<void> {
    bool started = false;
    const auto forward = [&](ws::PromptEvent event) -> Task<void> {
      if (!started && std::holds_alternative<pe::PromptCancelEvent>(event)) co_return;
      started = true;
      co_await out.Emit(std::move(event));
    };
    co_await events.flow().Collect(forward);
  });
}

std::shared_ptr<WebSocketPromptHandler> WebSocketPromptHandlerRegistry::getOrCreate(const std::string& connectionHandle) {
  std::lock_guard lock(mutex_);
  auto& handler = handlers_[connectionHandle];
  if (!handler) handler = std::make_shared<WebSocketPromptHandler>();
  return handler;
}

std::shared_ptr<WebSocketPromptHandler> WebSocketPromptHandlerRegistry::get(const std::string& connectionHandle) const {
  std::lock_guard lock(mutex_);
  const auto found = handlers_.find(connectionHandle);
  if (found == handlers_.end()) {
    throw quill::util::IllegalStateException("WebSocketPromptHandler not found for connection handle: " + connectionHandle);
  }
  return found->second;
}

}  // namespace app::daemon::endpoints::ssh
