#pragma once
// The connection state of one tool-agent client, which its transport manager keeps and every waiting
// caller reads, and the two task-context elements of agent requests: the connection details of the
// request's connection, and the mark that makes waits outlast connection failures.

#include "daemon/toolagent/client/agent_model.h"
#include "kernel/runtime/runtime.h"

#include <memory>
#include <string>
#include <variant>

namespace app::daemon::agent::client {

class AgentHttpClient;

namespace state {
// Deploying or reaching the agent (the initial state).
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
// The agent answers; requests may be sent. Compared by identity of the client, details and job.
struct Connected {
  std::shared_ptr<AgentHttpClient> apiHttpClient;
  std::shared_ptr<const AgentConnection> connectionDetails;
  quill::runtime::JobPtr systemConnectionJob;  // holds /system/connection; may be absent
  bool operator==(const Connected&) const = default;
};
// The manager gave up for `reason` and waits to be forced again.
struct ConnectionFailure {
  AgentFailureReason reason;
  bool operator==(const ConnectionFailure&) const = default;
};
// The reconnection task has ended for good.
struct Closed {
  bool operator==(const Closed&) const = default;
};
}  // namespace state

using AgentConnectionState = std::variant<state::Connecting, state::Connected, state::ConnectionFailure, state::Closed>;
using AgentConnectionStateVar = quill::runtime::StateVar<AgentConnectionState>;
// What a request runs with: the Connected state it waited for.
using ConnectedTransport = state::Connected;

// "Connecting", "Connected(apiHttpClient=..., connectionDetails=..., systemConnectionJob=...)",
// "ConnectionFailure(reason=...)" or "Closed".
std::string toString(const AgentConnectionState& value);
std::string toString(const AgentFailureReason& reason);

namespace impl {

// The connection details of the Connected state that the running agent request uses.
class AgentConnectionDetailsElement final : public quill::runtime::ContextElement {
 public:
  static constexpr quill::runtime::ContextKey kKey{"AgentConnectionDetailsElement"};
  explicit AgentConnectionDetailsElement(std::shared_ptr<const AgentConnection> details) : connectionDetails(std::move(details)) {}
  const quill::runtime::ContextKey* key() const override { return &kKey; }
  const std::shared_ptr<const AgentConnection> connectionDetails;
};

// Present in a task's context: its waits for a connected transport pass over ConnectionFailure.
class IgnoreFailuresElement final : public quill::runtime::ContextElement {
 public:
  static constexpr quill::runtime::ContextKey kKey{"IgnoreFailuresElement"};
  const quill::runtime::ContextKey* key() const override { return &kKey; }
};

// Waits until `state` is Connected and returns that value. ConnectionFailure fails the wait with an
// AgentFailure of its reason unless the calling task carries IgnoreFailuresElement; Closed fails it
// with AgentClosedException.
quill::runtime::Task<ConnectedTransport> awaitConnected(const AgentConnectionStateVar& state);

// Collects `flow`, handling only the latest value: a new value cancels the handling of the previous one
// and waits for it to end before its own handling starts. Ends only by cancellation or a failure of a
// handling.
template <class T>
quill::runtime::Task<void> collectLatest(quill::runtime::Flow<T> flow, std::function<quill::runtime::Task<void>(T)> handle) {
  auto body = [&flow, &handle](quill::runtime::Scope scope) -> quill::runtime::Task<void> {
    quill::runtime::JobPtr current;
    auto each = [&current, &scope, &handle](T value) -> quill::runtime::Task<void> {
      if (current) co_await quill::runtime::CancelAndJoin(current);
      auto handling = [handle, value]() -> quill::runtime::Task<void> { co_await handle(value); };
      current = scope.Launch(handling);
    };
    co_await flow.Collect(each);
  };
  co_await quill::runtime::CoroutineScope(body);
}

}  // namespace impl

struct AgentClientFuncs {
  // Runs `block` with IgnoreFailuresElement in the running task's context; its failure passes unchanged.
  static quill::runtime::Task<void> ignoreFailures(std::function<quill::runtime::Task<void>()> block);
};

}  // namespace app::daemon::agent::client
