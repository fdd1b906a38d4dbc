#pragma once
// Asks an older tool agent, over its line RPC socket, to quit before a forceful redeploy. A courtesy:
// it never fails its caller, except by passing on the caller's cancellation.

#include "applib/logger/logger.h"
#include "daemon/toolagent/client/agent_model.h"
#include "daemon/toolagent/handshake/handshake_procedure.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <memory>

namespace app::daemon::agent::client {

class RpcHandshakeLegacyAgentEvictor final : public LegacyAgentEvictor {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{5000};

  RpcHandshakeLegacyAgentEvictor(std::shared_ptr<app::logger::Logger> logger, handshake::AgentHandshakeVersionProvider versionProvider)
      : logger_(app::logger::tag(logger, "RpcHandshakeLegacyAgentEvictor")), versionProvider_(std::move(versionProvider)) {}

  quill::runtime::Task<void> requestLegacyAgentQuit(const AgentConnection& connection) override;

 private:
  void evict(const AgentConnection& connection);

  std::shared_ptr<app::logger::Logger> logger_;
  handshake::AgentHandshakeVersionProvider versionProvider_;
};

}  // namespace app::daemon::agent::client
