// The handlers of the five request kinds, their loops, and the sign-in road.

#include "applib/json/json_fields.h"
#include "daemon/auth/authn/authn.h"
#include "daemon/auth/authn/callback.h"
#include "daemon/auth/authn/log.h"
#include "daemon/auth/authn/request_types.h"
#include "daemon/auth/oauth/ext.h"
#include "daemon/entities/keychain/secrets_sync.h"
#include "kernel/runtime/errors.h"
#include "kernel/transactor/change_funcs.h"

#include <nlohmann/json.hpp>

namespace app::daemon::auth::authn {

using app::daemon::auth::oauth::ClientFuncs;
using app::daemon::auth::oauth::ExpiryFuncs;
using app::daemon::auth::oauth::formatInstant;
using app::daemon::auth::oauth::OAuthCallback;
using app::daemon::auth::oauth::OAuthException;
using app::daemon::auth::oauth::TokenEndpointException;
using quill::kernel::ChangeFuncs;

namespace {

// Logs "<prefix><id>' done" when the handler ends, however it ends.
class DoneLine {
 public:
  explicit DoneLine(std::string prefix) : prefix_(std::move(prefix)) {}
  ~DoneLine() { authnLog()->debug(prefix_ + "' done"); }

 private:
  std::string prefix_;
};

// Runs `body` with a new client and closes it after, however it ends.
template <class T, class F>
Task<T> withClient(HttpClientProvider& provider, F body) {
  const std::unique_ptr<HttpClient> client = provider.httpClient();
  std::exception_ptr failure;
  std::optional<T> result;
  try {
    result.emplace(co_await body(*client));
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace

// ---- sign-in

Task<void> handleAuthNLoginRequest(HttpClientProvider& provider, std::shared_ptr<const AuthNLoginRequest> request,
                                   std::shared_ptr<SystemUriLauncher> uriLauncher) {
  const std::string prefix = "Login request '" + std::to_string(request->eid());
  const DoneLine done(prefix);
  authnLog()->debug(prefix + "'");
  std::exception_ptr failure;
  try {
    const AuthNUserPtr user = request->user();
    const SkerryConfigPtr config = user->skerryConfig();
    const OidcTokens tokens = co_await withClient<OidcTokens>(provider, [&](HttpClient& client) -> Task<OidcTokens> {
      const auto environment = co_await config->resolveEnvironment(client);
      authnLog()->debug(prefix + "', issuer='" + environment.issuer + "'");
      app::daemon::auth::oauth::CallbackFactory factory = [uriLauncher](std::string state) -> Task<std::shared_ptr<OAuthCallback>> {
        co_return co_await OAuthLocalHttpCallbackFuncs::createLocalHttpCallback(uriLauncher, std::move(state));
      };
      co_return co_await ClientFuncs::authorize(client, environment.issuer, additionalScopes(), factory);
    });
    co_await ChangeFuncs::change([&](const ChangeScope& scope) { user->setTokens(scope, tokens); });
    request->setResult(tokens);
    authnLog()->info(prefix + "' succeeded, expiresAt='" + formatInstant(tokens.accessToken->expiresAt) + "'");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await rt::EnsureActive();
  request->setFailure(failure);
  authnLog()->warn(prefix + "' failed", failure);
}

Task<AuthNUserInfo> AuthNUserHandlerImpl::login(bool forced) {
  authnLog()->info(std::string("Logging in... (forced=") + (forced ? "true" : "false") + ")");
  if (!forced) {
    if (auto current = co_await AuthnFuncs::currentUserInfo()) co_return *current;
  }
  co_return co_await doLogin();
}

Task<AuthNUserInfo> AuthNUserHandlerImpl::doLogin() {
  const AuthNUserPtr user = co_await ChangeFuncs::change([](const ChangeScope& scope) {
    return AuthNUser::getOrCreate(scope, SkerryConfig::getOrCreate(scope));
  });
  const OidcTokens tokens = co_await AuthNLoginRequest::performRequest(user);
  co_return AuthnFuncs::asAccountInfo(tokens);
}

// ---- refresh

Task<void> handleAuthNRefreshRequest(HttpClientProvider& provider, std::shared_ptr<const AuthNRefreshRequest> request) {
  const std::string prefix = "Refresh request '" + std::to_string(request->eid());
  const DoneLine done(prefix);
  authnLog()->debug(prefix + "'");
  const AuthNUserPtr user = request->user();
  std::exception_ptr failure;
  try {
    const SkerryConfigPtr config = user->skerryConfig();
    const std::string refreshToken = request->refreshToken();
    const OidcTokens tokens = co_await withClient<OidcTokens>(provider, [&](HttpClient& client) -> Task<OidcTokens> {
      const auto environment = co_await config->resolveEnvironment(client);
      authnLog()->debug(prefix + "', issuer='" + environment.issuer + "'");
      co_return co_await ClientFuncs::refresh(client, environment.issuer, additionalScopes(), refreshToken);
    });
    co_await ChangeFuncs::change([&](const ChangeScope& scope) { user->setTokens(scope, tokens); });
    request->setResult(tokens);
    authnLog()->info(prefix + "' succeeded, expiresAt='" + formatInstant(tokens.accessToken->expiresAt) + "'");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Only the token endpoint's refusal of the refresh grant signs the user out; a refused metadata
  // lookup is an ordinary failure.
  std::optional<int32_t> refusedWith;
  try {
    std::rethrow_exception(failure);
  } catch (const TokenEndpointException& e) {
    if (e.httpResponseCode() == 400 || e.httpResponseCode() == 401) refusedWith = e.httpResponseCode();
  } catch (...) {
  }
  if (refusedWith) {
    co_await ChangeFuncs::change([&](const ChangeScope& scope) {
      if (tendrildb::EntityFuncs::exists(*user)) user->setTokens(scope, std::nullopt);
    });
    request->setResult(std::nullopt);
    authnLog()->info(prefix + "' completed with '" + std::to_string(*refusedWith) + "', assuming user not logged in");
    co_return;
  }
  co_await rt::EnsureActive();
  request->setFailure(failure);
  authnLog()->warn(prefix + "' failed", failure);
}

// ---- scoped tokens

namespace {

Task<ScopedTokenResult> exchange(HttpClientProvider& provider, const AuthNUserPtr& user, const std::string& issuer,
                                 std::function<Task<Parameters>(const OidcTokens&)> parameters,
                                 std::optional<std::vector<std::string>> scope) {
  const std::optional<OidcTokens> tokens = co_await user->tokens();
  if (!tokens) co_return ScopedTokenResult(std::nullopt);
  const Parameters extra = co_await parameters(*tokens);
  co_return co_await withClient<ScopedTokenResult>(provider, [&](HttpClient& client) -> Task<ScopedTokenResult> {
    const auto answer = co_await ClientFuncs::tokenRequest(client, issuer, "switch_audience", extra, scope);
    namespace fields = app::libraries::ex::serialization::json;
    const std::string value = fields::string(answer.json, "access_token");
    const int64_t expiresIn = fields::longMember(answer.json, "expires_in");
    co_return ScopedTokenResult(app::daemon::auth::oauth::makeAccessToken(value, ExpiryFuncs::expiresAt(std::chrono::seconds(expiresIn))));
  });
}

// The handler of both scoped kinds; `kind` is "Global user token request '" or "Org user token request '".
template <class Request>
Task<void> handleScopedTokenRequest(HttpClientProvider& provider, std::shared_ptr<const Request> request, const std::string& kind,
                                    const std::string& issuerSeparator, const std::string& audience,
                                    const std::optional<std::vector<std::string>>& scope,
                                    std::function<Task<Parameters>(const OidcTokens&)> parameters) {
  const std::string prefix = kind + std::to_string(request->eid());
  const DoneLine done(prefix);
  const std::string described = "audience='" + audience + "', scope='" + scopeText(scope) + "'";
  authnLog()->debug(prefix + "', " + described);
  std::exception_ptr failure;
  try {
    const AuthNUserPtr user = request->user();
    const auto environment = co_await user->skerryConfig()->resolveEnvironment(provider);
    authnLog()->debug(prefix + issuerSeparator + environment.issuer + "'");
    const ScopedTokenResult token = co_await exchange(provider, user, environment.issuer, parameters, scope);
    request->setResult(token);
    authnLog()->info(prefix + "' succeeded, issuer='" + environment.issuer + "', " + described + ", expiresAt='" +
                     (token ? formatInstant((*token)->expiresAt) : std::string("null")) + "'");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await rt::EnsureActive();
  request->setFailure(failure);
  authnLog()->warn(prefix + "' failed, " + described, failure);
}

}  // namespace

Task<void> handleGlobalUserTokenRequest(HttpClientProvider& provider, std::shared_ptr<const GlobalUserTokenRequest> request) {
  const GlobalUserTokenInfo info = request->tokenInfo();
  std::function<Task<Parameters>(const OidcTokens&)> parameters = [info](const OidcTokens& tokens) -> Task<Parameters> {
    co_return Parameters{{"refresh_token", tokens.refreshToken}, {"audience", info.audience}};
  };
  co_await handleScopedTokenRequest(provider, request, "Global user token request '", "' issuer: '", info.audience, info.scope,
                                    parameters);
}

Task<void> handleOrgUserTokenRequest(HttpClientProvider& provider, std::shared_ptr<const OrgUserTokenRequest> request) {
  const OrgUserTokenInfo info = request->tokenInfo();
  std::function<Task<Parameters>(const OidcTokens&)> parameters = [info](const OidcTokens& tokens) -> Task<Parameters> {
    const std::string jwt = co_await OrgUsersInfoFuncs::requestOrgUsersInfoJwt(info.user, tokens);
    co_return Parameters{{"refresh_token", tokens.refreshToken},
                         {"orgs_user_info", jwt},
                         {"org_id", info.organizationId},
                         {"workspace_id", info.workspaceId},
                         {"audience", info.audience}};
  };
  co_await handleScopedTokenRequest(provider, request, "Org user token request '", "', issuer: '", info.audience, info.scope,
                                    parameters);
}

// ---- organisation users' information

Task<Json> orgUsersInfoJwt(HttpClientProvider& provider, const std::string& issuer, const std::string& accessToken) {
  co_return co_await withClient<Json>(provider, [&](HttpClient& client) -> Task<Json> {
    const auto metadata = co_await app::oauth::oAuthAuthorizationServerMetadata(client, issuer);
    const std::string endpoint = getOrgUserInfoJwtEndpoint(metadata);
    app::daemon::network::HttpRequest get;
    get.url = endpoint;
    get.headers.emplace_back("Authorization", "Bearer " + accessToken);
    const auto response = co_await client.send(std::move(get));
    if (response.status != 200) {
      throw OAuthException("Org Users Info request GET " + endpoint + " failed", nullptr, response.status, response.text());
    }
    const Json answer = Json::parse(response.text());
    namespace fields = app::libraries::ex::serialization::json;
    fields::string(answer, "jwt");
    fields::longMember(answer, "expires_in");
    co_return answer;
  });
}

Task<void> handleOrgUsersInfoRequest(HttpClientProvider& provider, std::shared_ptr<const OrgUsersInfoRequest> request) {
  const std::string prefix = "Org users info request '" + std::to_string(request->eid());
  authnLog()->debug(prefix + "'");
  std::exception_ptr failure;
  try {
    const auto environment = co_await request->user()->skerryConfig()->resolveEnvironment(provider);
    authnLog()->debug(prefix + "', issuer='" + environment.issuer + "'");
    const Json answer = co_await orgUsersInfoJwt(provider, environment.issuer, request->tokens().accessToken->value);
    namespace fields = app::libraries::ex::serialization::json;
    const auto token = app::daemon::auth::oauth::makeAccessToken(
        fields::string(answer, "jwt"), ExpiryFuncs::expiresAt(std::chrono::seconds(fields::longMember(answer, "expires_in"))));
    request->setResult(token);
    authnLog()->info(prefix + "' succeeded, issuer='" + environment.issuer + "', expiresAt='" + formatInstant(token->expiresAt) + "'");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await rt::EnsureActive();
  request->setFailure(failure);
  authnLog()->warn(prefix + "' failed", failure);
}

// ---- start-up

Task<std::shared_ptr<app::daemon::auth::skerry::SkerryHandler>> InitFuncs::initSkerry(rt::Scope scope,
                                                                                    std::shared_ptr<HttpClientProvider> provider,
                                                                                    app::keychain::KeychainPtr keychain) {
  co_await ChangeFuncs::change([](const ChangeScope& cs) { app::daemon::auth::skerry::registerSkerryTypes(cs); });
  scope.Launch([keychain]() -> Task<void> {
    co_await app::keychain::SecretsFuncs::handleKeychainEntityType(keychain, app::daemon::auth::skerry::SkerryBaseUrl::type());
  });
  co_return std::make_shared<SkerryHandlerImpl>(scope, provider);
}

Task<std::shared_ptr<AuthNUserHandler>> InitFuncs::initAuthN(rt::Scope scope, std::shared_ptr<HttpClientProvider> provider,
                                                             std::shared_ptr<SystemUriLauncher> uriLauncher,
                                                             app::keychain::KeychainPtr keychain) {
  auto handler = std::make_shared<AuthNUserHandlerImpl>();
  co_await ChangeFuncs::change([](const ChangeScope& cs) { registerAuthNTypes(cs); });
  scope.Launch([provider, uriLauncher, keychain]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope loops) -> Task<void> {
      loops.Launch([keychain]() -> Task<void> {
        co_await app::keychain::SecretsFuncs::handleKeychainEntityType(keychain, AuthNTokensSecret::type());
      });
      HttpClientProvider& p = *provider;
      launchRequestLoop<AuthNLoginRequest>(loops, "authn-login-requests", AuthNLoginRequest::type(),
                                           [&p, uriLauncher](std::shared_ptr<const AuthNLoginRequest> r) {
                                             return handleAuthNLoginRequest(p, std::move(r), uriLauncher);
                                           });
      launchRequestLoop<OrgUsersInfoRequest>(
          loops, "authn-org-users-info-requests", OrgUsersInfoRequest::type(),
          [&p](std::shared_ptr<const OrgUsersInfoRequest> r) { return handleOrgUsersInfoRequest(p, std::move(r)); }, true);
      launchRequestLoop<OrgUserTokenRequest>(loops, "org-user-token-requests", OrgUserTokenRequest::type(),
                                             [&p](std::shared_ptr<const OrgUserTokenRequest> r) {
                                               return handleOrgUserTokenRequest(p, std::move(r));
                                             });
      launchRequestLoop<GlobalUserTokenRequest>(loops, "global-user-token-requests", GlobalUserTokenRequest::type(),
                                                [&p](std::shared_ptr<const GlobalUserTokenRequest> r) {
                                                  return handleGlobalUserTokenRequest(p, std::move(r));
                                                });
      launchRequestLoop<AuthNRefreshRequest>(loops, "authn-refresh-requests", AuthNRefreshRequest::type(),
                                             [&p](std::shared_ptr<const AuthNRefreshRequest> r) {
                                               return handleAuthNRefreshRequest(p, std::move(r));
                                             });
      co_await rt::AwaitCancellation();
    });
  });
  co_return handler;
}

}  // namespace app::daemon::auth::authn
