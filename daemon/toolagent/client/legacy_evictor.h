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

// The waits of one eviction: every read, and the whole exchange with its name look-up and connection.
struct LegacyEvictionTimings {
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds exchangeTimeout{20000};
};

class RpcHandshakeLegacyAgentEvictor final : public LegacyAgentEvictor {
 public:
  using Timings = LegacyEvictionTimings;

  RpcHandshakeLegacyAgentEvictor(std::shared_ptr<app::logger::Logger> logger, handshake::AgentHandshakeVersionProvider versionProvider,
                                 Timings timings = {})
      : logger_(app::logger::tag(logger, "RpcHandshakeLegacyAgentEvictor")), versionProvider_(std::move(versionProvider)), timings_(timings) {}

  // A cancelled caller, or an exchange past its time, gives the exchange up at once: its socket is shut
  // down, and a name look-up still running ends on its own with nobody waiting for it.
  quill::runtime::Task<void> requestLegacyAgentQuit(const AgentConnection& connection) override;

 private:
  std::shared_ptr<app::logger::Logger> logger_;
  handshake::AgentHandshakeVersionProvider versionProvider_;
  Timings timings_;
};

}  // namespace app::daemon::agent::client
