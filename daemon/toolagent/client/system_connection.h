#pragma once
// The agent's system connection: after each deployment the daemon opens "/system/connection", takes the
// agent's welcome, tells the agent whether it fits, and then keeps watching the socket for the agent's
// request to drop the connection or for its end.

#include "applib/logger/logger.h"
#include "daemon/toolagent/client/agent_http.h"
#include "daemon/toolagent/handshake/version_rules.h"
#include "daemon/toolagent/records/system_connection_messages.h"
#include "kernel/runtime/runtime.h"

#include <functional>
#include <memory>
#include <variant>

namespace app::daemon::agent::client::impl {

namespace handshake = app::daemon::agent::handshake;

namespace setup {
// The agent fits and was told so; the job goes on watching the connection.
struct Connected {
  quill::runtime::JobPtr systemConnectionJob;
  bool operator==(const Connected&) const = default;
};
struct RetryDeployment {
  bool operator==(const RetryDeployment&) const = default;
};
// The agent serves no system connection: evict it over its RPC socket and redeploy forcefully.
struct TryLegacy {
  bool operator==(const TryLegacy&) const = default;
};
}  // namespace setup
using AgentSystemConnectionSetupResult = std::variant<setup::Connected, setup::RetryDeployment, setup::TryLegacy>;

// How a watched connection moves the transport state.
struct AgentTransportSystemConnectionCallbacks {
  std::function<quill::runtime::Task<void>(std::exception_ptr cause)> onDisconnected;
  std::function<quill::runtime::Task<void>()> onDropConnection;
};

class AgentSystemConnectionManager {
 public:
  AgentSystemConnectionManager(std::shared_ptr<app::logger::Logger> logger, quill::runtime::Scope scope,
                               handshake::AgentHandshakeVersionNumber expectedAgentVersion, handshake::AgentVersionChecker versionChecker)
      : logger_(app::logger::tag(logger, "AgentSystemConnectionManager")),
        scope_(std::move(scope)),
        expectedAgentVersion_(std::move(expectedAgentVersion)),
        versionChecker_(std::move(versionChecker)) {}

  // Returns once the set-up has an outcome; with Connected the connection's job keeps running.
  quill::runtime::Task<AgentSystemConnectionSetupResult> establish(std::shared_ptr<AgentHttpClient> client,
                                                                   AgentTransportSystemConnectionCallbacks callbacks);

 private:
  using Result = quill::runtime::CompletableDeferred<AgentSystemConnectionSetupResult>;
  quill::runtime::Task<void> runConnection(std::shared_ptr<AgentHttpClient> client, AgentTransportSystemConnectionCallbacks callbacks,
                                           Result result, std::shared_ptr<quill::runtime::JobPtr> self);
  AgentSystemConnectionSetupResult mapSetupFailure(const std::exception_ptr& failure) const;

  std::shared_ptr<app::logger::Logger> logger_;
  quill::runtime::Scope scope_;
  handshake::AgentHandshakeVersionNumber expectedAgentVersion_;
  handshake::AgentVersionChecker versionChecker_;
};

// Whether the failure or one of its causes is the refusal of an agent without a system connection.
bool IsUnsupportedAgentSystemConnection(const std::exception_ptr& failure);

handshake::AgentHandshakeVersionNumber ToHandshakeVersionNumber(const app::daemon::agent::endpoints::system::shared::ws::AgentVersion& version);

}  // namespace app::daemon::agent::client::impl
