#include "daemon/core/startup/agent_auth_state.h"

#include "daemon/auth/authn/user.h"
#include "daemon/auth/oauth/ext.h"

#include <algorithm>

namespace app::daemon::startup {

namespace rt = quill::runtime;
using app::daemon::auth::authn::AuthnFuncs;
using app::daemon::auth::authn::AuthNUser;
using app::daemon::auth::authn::AuthNUserPtr;
using app::daemon::auth::oauth::ExpiryFuncs;
using app::daemon::auth::oauth::OidcTokens;
using app::daemon::endpoints::runtime::shared::SecretText;
namespace ws = app::daemon::agent::endpoints::authn::shared::ws;

namespace {

AgentAuthState stateOf(const OidcTokens& tokens) {
  if (!tokens.idToken) return ws::LoggedOut{};
  const auto info = AuthnFuncs::asAccountInfo(tokens);
  auto expiry = tokens.accessToken->expiresAt;
  if (const auto idExpiry = ExpiryFuncs::idTokenExpiresAt(tokens)) expiry = std::min(expiry, *idExpiry);
  ws::VelmoraAccount account{info.userId(), info.name(), info.velmoraAccountLogin().value_or(info.email()), info.email()};
  ws::VelmoraAuthToken token{SecretText{"Bearer " + *tokens.idToken}, SecretText{*tokens.idToken},
                             SecretText{tokens.accessToken->value},
                             std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count()};
  return ws::LoggedIn{std::move(account), std::move(token)};
}

}  // namespace

rt::Task<AgentAuthState> AgentAuthStateFuncs::currentAgentAuthState(rt::Context kernelContext) {
  co_return co_await rt::WithContext(kernelContext, []() -> rt::Task<AgentAuthState> {
    std::function<rt::Task<std::optional<AgentAuthState>>(AuthNUserPtr, OidcTokens)> block =
        [](AuthNUserPtr, OidcTokens tokens) -> rt::Task<std::optional<AgentAuthState>> { co_return stateOf(tokens); };
    const auto state = co_await AuthNUser::withLoggedInUser<AgentAuthState>(block);
    co_return state.value_or(AgentAuthState(ws::LoggedOut{}));
  });
}

}  // namespace app::daemon::startup
