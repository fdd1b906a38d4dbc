#pragma once
// The control channel of one deployment: controllers attach to it; the deployment engine puts at most
// one question at a time to them and takes the first decision; when the daemon opened the deployment's
// SSH connection itself, that connection's prompts are relayed to the controllers that want them and
// their answers passed back. One mutex guards the attached connections, the pending question and the
// closed flag; nothing under it waits, logs or completes a question.

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/endpoints/ssh/ws_model.h"
#include "kernel/base/record.h"
#include "kernel/runtime/runtime.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::remDev::server::control {

using quill::runtime::Task;
using ssh::ws::PromptEvent;
using ssh::ws::PromptResponse;

namespace control_event {
struct Ask {
  std::string askId;
  std::string scenario;
  std::string ideName;
  std::string buildNumber;
  bool operator==(const Ask&) const = default;
};
QUILL_RECORD(Ask, askId, scenario, ideName, buildNumber)
struct AskWithdrawn {
  std::string askId;
  bool operator==(const AskWithdrawn&) const = default;
};
QUILL_RECORD(AskWithdrawn, askId)
struct Prompt {
  PromptEvent event;
  bool operator==(const Prompt&) const = default;
};
QUILL_RECORD(Prompt, event)
}  // namespace control_event
using ControlEvent = std::variant<control_event::Ask, control_event::AskWithdrawn, control_event::Prompt>;

// A suspending consumer of one event.
using ControlEventSink = std::function<Task<void>(ControlEvent)>;

// One attached controller's outgoing side: an unbounded queue.
class ControlConnection {
 public:
  // Never waits; an event sent after the queue closed is dropped.
  void send(ControlEvent event) const { queue_.TrySend(std::move(event)); }
  // Hands the events to the sink one by one, until the queue is closed and empty; a sink's failure ends it.
  Task<void> pumpTo(ControlEventSink sink) const;
  void close() const { queue_.Close(); }

 private:
  quill::runtime::Channel<ControlEvent> queue_{quill::runtime::kUnlimited};
};
using ControlConnectionPtr = std::shared_ptr<ControlConnection>;

class ControlConnectionManager {
 public:
  // `promptHandler`: present when the daemon opened the deployment's SSH connection itself.
  explicit ControlConnectionManager(std::shared_ptr<ssh::WebSocketPromptHandler> promptHandler);

  // Attaches a controller for as long as `block` (a callable returning a Task) runs; returns its result.
  template <class F>
  auto withConnection(ControlEventSink sink, bool receivePrompts, F block) -> quill::runtime::BodyTaskOf<F>;

  Task<void> accept(ControlConnectionPtr connection);
  Task<void> remove(ControlConnectionPtr connection);
  // The first controller's decision; waits without a time limit.
  Task<std::string> ask(std::string scenario, std::string ideName, std::string buildNumber);
  Task<void> decide(std::string askId, std::string decision);
  Task<void> answerPrompt(PromptResponse response);
  // Ends the manager for good; a pending question's asker ends with `cause`, a cancellation.
  Task<void> close(std::exception_ptr cause);


 private:
  struct PendingAsk {
    control_event::Ask question;
    quill::runtime::CompletableDeferred<std::string> result;
  };
  Task<void> withdraw(const std::shared_ptr<PendingAsk>& pending);
  Task<void> relayPrompts(ControlConnectionPtr connection) const;

  std::shared_ptr<ssh::WebSocketPromptHandler> promptHandler_;
  quill::runtime::Mutex mutex_;
  std::vector<ControlConnectionPtr> connections_;
  std::shared_ptr<PendingAsk> pendingAsk_;
  bool closed_ = false;
  std::shared_ptr<app::logger::Logger> logger_;
};

template <class F>
auto ControlConnectionManager::withConnection(ControlEventSink sink, bool receivePrompts, F block)
    -> quill::runtime::BodyTaskOf<F> {
  namespace rt = quill::runtime;
  using R = rt::BodyResultOf<F>;
  auto connection = std::make_shared<ControlConnection>();
  const bool relay = promptHandler_ && receivePrompts;
  co_await accept(connection);
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  // A failure (cancellation included) is kept only until the connection is removed, then rethrown.
  try {
    auto attached = [&](rt::Scope scope) -> rt::Task<R> {
      auto pump = [connection, sink]() -> rt::Task<void> { co_await connection->pumpTo(sink); };
      const rt::JobPtr pumpJob = scope.Launch(pump);
      rt::JobPtr relayJob;
      if (relay) {
        auto prompts = [this, connection]() -> rt::Task<void> { co_await relayPrompts(connection); };
        relayJob = scope.Launch(prompts, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("deployment control prompts"))));
      }
      struct CancelHelpers {
        rt::JobPtr a, b;
        ~CancelHelpers() {
          a->Cancel();
          if (b) b->Cancel();
        }
      } helpers{pumpJob, relayJob};
      if constexpr (std::is_void_v<R>) {
        co_await block();
      } else {
        co_return co_await block();
      }
    };
    if constexpr (std::is_void_v<R>) {
      co_await rt::CoroutineScope(attached);
    } else {
      result.emplace(co_await rt::CoroutineScope(attached));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto detach = [this, connection]() -> rt::Task<void> { co_await remove(connection); };
  co_await rt::WithContext(rt::NonCancellable(), detach);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace app::daemon::endpoints::remDev::server::control
