#pragma once
// A transport that is always connected to one HTTP client; counts the status checks the client asks
// for and refuses waits once closed.

#include "daemon/toolagent/client/agent_client.h"

#include <atomic>
#include <memory>

namespace fixed_transport {

using namespace app::daemon::agent::client;
using quill::runtime::Task;

class FixedTransport : public AgentTransportManager {
 public:
  explicit FixedTransport(std::shared_ptr<AgentHttpClient> http) : http_(std::move(http)), state_(ConnectedTransport{http_, nullptr}) {}
  const AgentConnectionStateVar& connectionState() const override { return state_; }
  Task<ConnectedTransport> awaitConnectedTransport() override {
    if (closed) throw AgentClosedException();
    co_return ConnectedTransport{http_, nullptr};
  }
  Task<ConnectedTransport> forceConnection() override { co_return co_await awaitConnectedTransport(); }
  Task<void> checkResponding() override {
    ++checks;
    co_return;
  }
  void close() override {
    closed = true;
    state_.Set(state::Closed{});
  }
  const std::shared_ptr<AgentHttpClient>& http() const { return http_; }
  std::atomic<int> checks{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<AgentHttpClient> http_;
  AgentConnectionStateVar state_;
};

}  // namespace fixed_transport
