#pragma once
// LogLevel and SetParentProcessToWatch: the agent's own run-time controls.

#include <memory>

#include "ombrix/entry/lifecycle/parent_watch.h"
#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/transport/shutdown.h"

namespace ombrix::service {

class AgentControlHandlers {
 public:
  AgentControlHandlers(transport::ShutdownSignal shutdown, std::shared_ptr<lifecycle::WatchedClients> clients)
      : shutdown_(std::move(shutdown)), clients_(std::move(clients)) {}

  // Applies the levels to the process-wide subscriber; the answer is the same whether or not the
  // change was taken.
  protocol::UnaryResult<protocol::Nothing> log_level(transport::Request<protocol::LogLevelRequest> request);
  // Replaces the parent watch; a pid that names no single process (0, negative, beyond pid_t)
  // changes nothing.
  protocol::UnaryResult<protocol::Nothing> set_parent_process_to_watch(
      transport::Request<protocol::ParentProcessToWatch> request);

 private:
  transport::ShutdownSignal shutdown_;
  std::shared_ptr<lifecycle::WatchedClients> clients_;
};

}  // namespace ombrix::service
