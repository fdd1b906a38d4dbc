#pragma once
// The request runner of one tool-agent client: every REST call waits for a connected transport, runs
// with its HTTP client and is run again after a connection error, at most MAX_REQUEST_RETRIES times,
// with a status check of the agent after each failed attempt.

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/client/ws_funcs.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/toolagent/client/agent_http.h"
#include "kernel/runtime/runtime.h"

#include <functional>
#include <memory>

namespace app::daemon::agent::client {

struct ConnectedTransport {
  std::shared_ptr<AgentHttpClient> apiHttpClient;
  std::shared_ptr<const AgentConnection> connectionDetails;
};

// Keeps the connection to one agent; the client only waits for it and reports failed requests.
class AgentTransportManager {
 public:
  virtual ~AgentTransportManager() = default;
  // The current connected transport; fails with AgentFailure or AgentClosedException.
  virtual Task<ConnectedTransport> awaitConnectedTransport() = 0;
  // One status request; an agent that does not answer loses its connection, which is then re-made.
  virtual Task<void> checkResponding() = 0;
  virtual void close() = 0;
};

class AgentClient {
 public:
  AgentClient(std::shared_ptr<app::logger::Logger> logger, std::shared_ptr<AgentTransportManager> transportManager)
      : logger_(app::logger::tag(logger, "AgentClient")), transportManager_(std::move(transportManager)) {}

  template <class T>
  Task<T> executeRequest(std::function<Task<T>(AgentHttpClient&)> block) {
    int retries = 0;
    while (true) {
      const ConnectedTransport transport = co_await transportManager_->awaitConnectedTransport();
      std::exception_ptr failure;
      try {
        co_return co_await block(*transport.apiHttpClient);
      } catch (const quill::runtime::CancellationException&) {
        throw;
      } catch (...) {
        // Cancellation was rethrown above; the others are judged below (retried or passed on).
        failure = std::current_exception();
      }
      co_await quill::runtime::EnsureActive();  // a cancelled caller gets its cancellation, never a retry
      if (!app::daemon::endpoints::runtime::shared::IsConnectionError(failure)) std::rethrow_exception(failure);
      ++retries;
      logger_->debug("Agent request failed, retry=" + std::to_string(retries), failure);
      if (retries > AgentClientConsts::MAX_REQUEST_RETRIES) std::rethrow_exception(failure);
      co_await transportManager_->checkResponding();
    }
  }

  // The same for a WebSocket exchange: retried without limit while the failure is one after which a
  // WebSocket call may be made again, with one warning at the tenth retry. Each retry runs the whole
  // block again on a new socket.
  Task<void> executeWebSocket(std::function<Task<void>(AgentHttpClient&)> block) {
    int retries = 0;
    while (true) {
      const ConnectedTransport transport = co_await transportManager_->awaitConnectedTransport();
      std::exception_ptr failure;
      try {
        co_await block(*transport.apiHttpClient);
        co_return;
      } catch (const quill::runtime::CancellationException&) {
        if (!app::daemon::endpoints::runtime::client::WsFuncs::isRetryableWebSocketFailure(std::current_exception())) throw;
        failure = std::current_exception();  // an abnormal close of the incoming channel, not our cancellation
      } catch (...) {
        // Cancellation was handled above; the others are judged below (retried or passed on).
        failure = std::current_exception();
      }
      co_await quill::runtime::EnsureActive();
      if (!app::daemon::endpoints::runtime::client::WsFuncs::isRetryableWebSocketFailure(failure)) std::rethrow_exception(failure);
      ++retries;
      logger_->debug("Agent WebSocket request failed, retry=" + std::to_string(retries), failure);
      if (retries == AgentClientConsts::MAX_REQUEST_RETRIES) {
        logger_->warn("Multiple retries for WebSocket request failed. Retry=" + std::to_string(retries), failure);
      }
      co_await transportManager_->checkResponding();
    }
  }

  void close() { transportManager_->close(); }

 private:
  std::shared_ptr<app::logger::Logger> logger_;
  std::shared_ptr<AgentTransportManager> transportManager_;
};

}  // namespace app::daemon::agent::client
