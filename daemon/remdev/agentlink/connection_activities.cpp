#include "daemon/remdev/agentlink/connection_activities.h"

#include "daemon/toolagent/client/agent_system_api.h"
#include "daemon/toolagent/client/agent_ws_api.h"

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace ws = app::daemon::agent::endpoints::authn::shared::ws;
using app::daemon::endpoints::runtime::shared::Channel;

AuthProviderStartupActivity::AuthProviderStartupActivity(StateProvider stateProvider, std::shared_ptr<app::logger::Logger> logger)
    : stateProvider_(std::move(stateProvider)), logger_(logger ? std::move(logger) : app::logger::taggedLogger("AuthProviderStartupActivity")) {}

rt::Task<std::optional<AgentAuthState>> AuthProviderStartupActivity::currentAuthState() {
  std::exception_ptr failure;
  try {
    co_return co_await stateProvider_();
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    // Any failure of the provider but a cancellation (rethrown above) is reported and read as no state.
    failure = std::current_exception();
  }
  logger_->warn("Failed to obtain agent credentials", failure);
  co_return std::nullopt;
}

rt::Task<void> AuthProviderStartupActivity::runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo) {
  app::daemon::agent::endpoints::authn::client::AgentAuthnWsApi::Handler handler =
      [this](Channel<ws::TokenRefreshRequest> requests, Channel<ws::AgentAuthState> states) -> rt::Task<void> {
    std::optional<AgentAuthState> first = co_await currentAuthState();
    AgentAuthState initial = first ? std::move(*first) : AgentAuthState(ws::LoggedOut{});
    co_await states.Send(std::move(initial));
    while (true) {
      auto next = co_await requests.ReceiveCatching();
      if (next.IsClosed()) {
        if (next.Cause()) std::rethrow_exception(next.Cause());
        co_return;
      }
      std::optional<AgentAuthState> answer = co_await currentAuthState();
      if (answer) co_await states.Send(std::move(*answer));
    }
  };
  co_await app::daemon::agent::endpoints::authn::client::agentAuthnWsApi(*client).credentials(handler);
}

rt::Task<void> AgentUpdateExceptionLogActivity::runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo) {
  app::daemon::toolagent::records::UpdateSettingsRequestBuilder builder;
  builder.submitExceptionsAutomatically = reportingEnabled_();
  app::daemon::toolagent::records::UpdateSettingsRequest request = builder.build();
  co_await app::daemon::agent::endpoints::system::client::agentSystemApi(*client).updateSettings(std::move(request));
}

}  // namespace app::daemon::endpoints::remDev::server
