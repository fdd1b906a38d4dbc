#pragma once
// Two connection activities run on every new tool-agent client: the signed-in user's account state
// handed to the agent (and again on each of its refresh requests), and the exception-report setting.

#include "applib/logger/logger.h"
#include "daemon/remdev/agentlink/connection_activity.h"
#include "daemon/toolagent/records/credential_messages.h"

#include <functional>
#include <memory>
#include <optional>

namespace app::daemon::endpoints::remDev::server {

using AgentAuthState = app::daemon::agent::endpoints::authn::shared::ws::AgentAuthState;

class AuthProviderStartupActivity final : public AgentConnectionActivity {
 public:
  using StateProvider = std::function<quill::runtime::Task<AgentAuthState>()>;
  explicit AuthProviderStartupActivity(StateProvider stateProvider, std::shared_ptr<app::logger::Logger> logger = nullptr);

  quill::runtime::Task<void> runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo connection) override;
  std::string simpleName() const override { return "AuthProviderStartupActivity"; }
  // None when the provider failed (logged as a warning); a cancellation passes on.
  quill::runtime::Task<std::optional<AgentAuthState>> currentAuthState();

 private:
  StateProvider stateProvider_;
  std::shared_ptr<app::logger::Logger> logger_;
};

class AgentUpdateExceptionLogActivity final : public AgentConnectionActivity {
 public:
  // `reportingEnabled` answers the daemon's exception-report setting at the time of each run.
  explicit AgentUpdateExceptionLogActivity(std::function<bool()> reportingEnabled) : reportingEnabled_(std::move(reportingEnabled)) {}

  quill::runtime::Task<void> runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo connection) override;
  std::string simpleName() const override { return "AgentUpdateExceptionLogActivity"; }

 private:
  std::function<bool()> reportingEnabled_;
};

}  // namespace app::daemon::endpoints::remDev::server
