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
      : settings_(std::make_shared<const Settings>(Settings{app::logger::tag(logger, "AgentSystemConnectionManager"),
                                                            std::move(expectedAgentVersion), std::move(versionChecker)})),
        scope_(std::move(scope)) {}

  // Returns once the set-up has an outcome; with Connected the connection's job keeps running.
  quill::runtime::Task<AgentSystemConnectionSetupResult> establish(std::shared_ptr<AgentHttpClient> client,
                                                                   AgentTransportSystemConnectionCallbacks callbacks);

 private:
  // What a connection's job reads; the job holds it, since it may outlive the manager.
  struct Settings {
    std::shared_ptr<app::logger::Logger> logger;
    handshake::AgentHandshakeVersionNumber expectedAgentVersion;
    handshake::AgentVersionChecker versionChecker;
  };
  using Result = quill::runtime::CompletableDeferred<AgentSystemConnectionSetupResult>;
  static quill::runtime::Task<void> runConnection(std::shared_ptr<const Settings> settings, std::shared_ptr<AgentHttpClient> client,
                                                  AgentTransportSystemConnectionCallbacks callbacks, Result result,
                                                  std::shared_ptr<quill::runtime::JobPtr> self);
  static AgentSystemConnectionSetupResult mapSetupFailure(const Settings& settings, const std::exception_ptr& failure);

  std::shared_ptr<const Settings> settings_;
  quill::runtime::Scope scope_;
};

// Whether the failure or one of its causes is the refusal of an agent without a system connection.
bool IsUnsupportedAgentSystemConnection(const std::exception_ptr& failure);

handshake::AgentHandshakeVersionNumber ToHandshakeVersionNumber(const app::daemon::agent::endpoints::system::shared::ws::AgentVersion& version);

}  // namespace app::daemon::agent::client::impl
