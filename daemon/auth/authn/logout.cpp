// The logout with revocation, the scoped token operations and the base-URL handler.

#include "daemon/auth/authn/authn.h"
#include "daemon/auth/authn/log.h"
#include "daemon/auth/authn/request_types.h"
#include "daemon/auth/oauth/client.h"
#include "daemon/auth/oauth/ext.h"
#include "kernel/runtime/errors.h"
#include "kernel/transactor/change_funcs.h"

#include <algorithm>

namespace app::daemon::auth::authn {

using app::daemon::auth::oauth::ClientFuncs;
using app::daemon::auth::oauth::ExpiryFuncs;
using quill::kernel::ChangeFuncs;

namespace {

// Runs `step`; a failure is logged with `warning` unless the task was cancelled. False on failure.
template <class F>
Task<bool> attempt(const char* warning, F step) {
  std::exception_ptr failure;
  try {
    co_await step();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  co_await rt::EnsureActive();
  if (rt::IsCancellation(failure)) std::rethrow_exception(failure);
  authnLog()->warn(warning, failure);
  co_return false;
}

}  // namespace

std::optional<LogoutSnapshot> AccountFuncs::prepareLogoutSnapshot(const ChangeScope& scope) {
  const AuthNUserPtr user = AuthNUser::currentUser();
  if (!user) return std::nullopt;
  std::optional<OidcTokens> tokens;
  if (const auto secret = user->secret()) {
    if (const auto value = secret->getSecret(); value && std::holds_alternative<OidcTokens>(*value)) tokens = std::get<OidcTokens>(*value);
  }
  const auto environment = user->skerryConfig()->environmentOrNull();
  scope.delete_(*user);
  if (!tokens) return std::nullopt;
  if (!environment) {
    authnLog()->warn("No cached issuer for current runtime; skipping remote token revoke on logout");
    return std::nullopt;
  }
  return LogoutSnapshot{environment->issuer, tokens->refreshToken, tokens->accessToken};
}

Task<void> AccountFuncs::revokeTokens(HttpClientProvider& provider, LogoutSnapshot snapshot) {
  const std::unique_ptr<HttpClient> client = provider.httpClient();
  std::exception_ptr failure;
  try {
    std::optional<app::oauth::OAuthAuthorizationServerMetadata> metadata;
    const bool fetched = co_await attempt("Discovery metadata fetch failed; skipping revoke", [&]() -> Task<void> {
      metadata.emplace(co_await app::oauth::oAuthAuthorizationServerMetadata(*client, snapshot.issuer));
    });
    if (fetched) {
      co_await attempt("Refresh token revocation failed",
                       [&]() -> Task<void> { co_await ClientFuncs::revokeRefreshToken(*client, *metadata, snapshot.refreshToken); });
      if (!ExpiryFuncs::isExpired(*snapshot.accessToken)) {
        co_await attempt("Access token revocation failed",
                         [&]() -> Task<void> { co_await ClientFuncs::revokeAccessToken(*client, *metadata, *snapshot.accessToken); });
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
}

Task<void> AccountFuncs::logout(HttpClientProvider& provider) {
  authnLog()->info("Logging out...");
  co_await rt::WithTimeoutOrNull(kTokenPreloadTimeout, [&]() -> Task<bool> {
    std::function<Task<std::optional<bool>>(AuthNUserPtr)> preload = [](AuthNUserPtr user) -> Task<std::optional<bool>> {
      co_await user->currentTokens();
      co_return true;
    };
    co_await AuthNUser::withUser<bool>(preload);
    co_return true;
  });
  // The caller's cancellation no longer stops the logout from here on.
  auto signOut = [&]() -> Task<void> {
    const auto snapshot = co_await ChangeFuncs::change([](const ChangeScope& scope) { return prepareLogoutSnapshot(scope); });
    if (snapshot) co_await revokeTokens(provider, *snapshot);
  };
  co_await rt::WithContext(rt::Context(rt::NonCancellable()), signOut);
}

namespace {

std::vector<std::string> sorted(std::vector<std::string> scope) {
  std::sort(scope.begin(), scope.end());
  return scope;
}

}  // namespace

Task<std::optional<AccessTokenPtr>> AccountFuncs::requestGlobalUserToken(std::string audience, std::vector<std::string> scope) {
  std::function<Task<std::optional<AccessTokenPtr>>(AuthNUserPtr)> block = [&](AuthNUserPtr user) -> Task<std::optional<AccessTokenPtr>> {
    // A named record: an aggregate temporary as a coroutine argument is destroyed twice by g++ 12.
    GlobalUserTokenInfo info{user, audience, sorted(scope)};
    co_return co_await GlobalUserTokenRequest::performRequest(std::move(info));
  };
  co_return co_await AuthNUser::withUser<AccessTokenPtr>(block);
}

Task<std::optional<AccessTokenPtr>> AccountFuncs::requestOrgUserToken(std::string organizationId, std::string workspaceId,
                                                                      std::string audience, std::vector<std::string> scope) {
  std::function<Task<std::optional<AccessTokenPtr>>(AuthNUserPtr)> block = [&](AuthNUserPtr user) -> Task<std::optional<AccessTokenPtr>> {
    OrgUserTokenInfo info{user, organizationId, workspaceId, audience, sorted(scope)};
    co_return co_await OrgUserTokenRequest::performRequest(std::move(info));
  };
  co_return co_await AuthNUser::withUser<AccessTokenPtr>(block);
}

// ---- base URL

Task<std::string> SkerryHandlerImpl::getBaseUrl() {
  const SkerryConfigPtr config = SkerryConfig::current();
  if (!config) co_return std::string(app::daemon::auth::skerry::kDefaultBaseUrl);
  const auto value = co_await config->baseUrlValue();
  co_return value.value_or(std::string(app::daemon::auth::skerry::kDefaultBaseUrl));
}

Task<void> SkerryHandlerImpl::setBaseUrl(std::string url) {
  using app::daemon::auth::skerry::maskUserInfo;
  const std::string shown = maskUserInfo(url);
  authnLog()->info("setBaseUrl requested: '" + shown + "'");
  app::daemon::auth::skerry::ValidateSkerryBaseUrlFuncs::validateSkerryBaseUrl(url);
  const std::string current = co_await getBaseUrl();
  if (current == url) {
    authnLog()->info("setBaseUrl: base URL unchanged ('" + shown + "'), nothing to do");
    co_return;
  }
  authnLog()->info("setBaseUrl: changing base URL from '" + maskUserInfo(current) + "' to '" + shown + "'");
  const auto snapshot = co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    auto taken = AccountFuncs::prepareLogoutSnapshot(scope);
    const SkerryConfigPtr config = SkerryConfig::getOrCreate(scope);
    config->baseUrl()->setSecret(scope, url);
    config->clearEnvironment(scope);
    return taken;
  });
  if (!snapshot) {
    authnLog()->debug("setBaseUrl: no active session to revoke after base URL change");
    co_return;
  }
  authnLog()->info("setBaseUrl: base URL changed, revoking tokens from the previous configuration");
  const auto provider = httpClientProvider_;
  const LogoutSnapshot taken = *snapshot;
  cs_.Launch([provider, taken]() -> Task<void> { co_await AccountFuncs::revokeTokens(*provider, taken); });
}

}  // namespace app::daemon::auth::authn
