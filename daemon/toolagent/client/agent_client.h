#pragma once
// One tool-agent client: every REST call waits for a connected transport, runs with its HTTP client and
// is run again after a connection error, at most MAX_REQUEST_RETRIES times, with a status check of the
// agent after each failed attempt; WebSocket calls are retried while the failure allows it. Sections
// run through nonClosable count as uses; a client without a use for `idleDelay` closes itself.

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/toolagent/client/agent_http.h"
#include "daemon/toolagent/client/connection_state.h"
#include "kernel/runtime/runtime.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::agent::client {

// Keeps the connection to one agent; the client only waits for it and reports failed requests.
class AgentTransportManager {
 public:
  virtual ~AgentTransportManager() = default;
  virtual const AgentConnectionStateVar& connectionState() const = 0;
  // The current connected transport; fails with AgentFailure or AgentClosedException.
  virtual Task<ConnectedTransport> awaitConnectedTransport() = 0;
  // Restarts the connection attempts when they stopped on a failure, then waits as above.
  virtual Task<ConnectedTransport> forceConnection() = 0;
  // One status request; an agent that does not answer loses its connection, which is then re-made.
  virtual Task<void> checkResponding() = 0;
  // Stops the reconnection task; returns at once. The state ends at Closed.
  virtual void close() = 0;
};

// The tasks of agent clients belong to no caller: this scope on the default pool holds them.
const quill::runtime::Scope& agentClientScope();

class AgentClient {
 public:
  virtual ~AgentClient() = default;

  virtual const AgentConnectionStateVar& connectionState() const = 0;

  // Runs `block` with the HTTP client of a connected transport and returns its value; retried after
  // connection errors. Inside the block, getConnectionDetails() gives the transport's details.
  template <class T>
  Task<T> executeRequest(std::function<Task<T>(AgentHttpClient&)> block) {
    if constexpr (std::is_void_v<T>) {
      co_await runRequest(std::move(block));
    } else {
      std::optional<T> result;
      std::function<Task<void>(AgentHttpClient&)> keep = [&result, block](AgentHttpClient& http) -> Task<void> {
        result.emplace(co_await block(http));
      };
      co_await runRequest(keep);
      co_return std::move(*result);
    }
  }

  // The same for a block that opens a WebSocket and runs it to its end.
  virtual Task<void> executeWebSocket(std::function<Task<void>(AgentHttpClient&)> block) = 0;

  // Runs `block` as one counted use, so that the idle close cannot close the client meanwhile.
  template <class T>
  Task<T> nonClosable(std::string name, std::function<Task<T>()> block) {
    if constexpr (std::is_void_v<T>) {
      co_await runNonClosable(std::move(name), std::move(block));
    } else {
      std::optional<T> result;
      std::function<Task<void>()> keep = [&result, block]() -> Task<void> { result.emplace(co_await block()); };
      co_await runNonClosable(std::move(name), keep);
      co_return std::move(*result);
    }
  }

  virtual Task<ConnectedTransport> forceConnection() = 0;
  // Stops the client: returns at once; waits that follow fail with "Agent connection closed".
  virtual void close() = 0;

  // The connection details of the request running in this task (inside executeRequest or
  // executeWebSocket); IllegalStateException "Connection details aren't available in current context"
  // elsewhere.
  static Task<std::shared_ptr<const AgentConnection>> getConnectionDetails();

 protected:
  virtual Task<void> runRequest(std::function<Task<void>(AgentHttpClient&)> block) = 0;
  virtual Task<void> runNonClosable(std::string name, std::function<Task<void>()> block) = 0;
};

namespace impl {

class AgentClientImpl final : public AgentClient {
 public:
  // Starts the idle watch in `scope` at once.
  AgentClientImpl(std::shared_ptr<app::logger::Logger> logger, std::shared_ptr<AgentTransportManager> transportManager,
                  quill::runtime::Duration idleDelay = AgentClientConsts::idleDelay, quill::runtime::Scope scope = agentClientScope());
  // Closes the client.
  ~AgentClientImpl() override;
  AgentClientImpl(const AgentClientImpl&) = delete;
  AgentClientImpl& operator=(const AgentClientImpl&) = delete;

  const AgentConnectionStateVar& connectionState() const override;
  Task<void> executeWebSocket(std::function<Task<void>(AgentHttpClient&)> block) override;
  Task<ConnectedTransport> forceConnection() override;
  void close() override;

  // The number of nonClosable sections running now.
  const quill::runtime::StateVar<int32_t>& activeUsages() const;

 protected:
  Task<void> runRequest(std::function<Task<void>(AgentHttpClient&)> block) override;
  Task<void> runNonClosable(std::string name, std::function<Task<void>()> block) override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace impl

}  // namespace app::daemon::agent::client
