#pragma once
// The account services as the rest of the daemon sees them: sign-in, logout, scoped tokens, the
// base-URL handler, and their start-up.

#include "daemon/auth/authn/uri_launcher.h"
#include "daemon/auth/authn/user.h"
#include "daemon/auth/skerry/skerry.h"
#include "daemon/entities/keychain/keychain.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::auth::authn {

class AuthNUserHandler {
 public:
  virtual ~AuthNUserHandler() = default;
  // The signed-in user's information; a browser sign-in when forced or when nobody is signed in.
  virtual Task<AuthNUserInfo> login(bool forced) = 0;
};

class AuthNUserHandlerImpl final : public AuthNUserHandler {
 public:
  Task<AuthNUserInfo> login(bool forced) override;
  Task<AuthNUserInfo> doLogin();
};

// Made only by prepareLogoutSnapshot; never logged.
struct LogoutSnapshot {
  std::string issuer;
  std::string refreshToken;
  AccessTokenPtr accessToken;
};

inline constexpr std::chrono::seconds kTokenPreloadTimeout{5};

struct AccountFuncs {
  static Task<void> logout(HttpClientProvider& provider);
  // Inside a change: deletes the current user, and returns what a revocation needs when the tokens
  // are loaded and an issuer is cached.
  static std::optional<LogoutSnapshot> prepareLogoutSnapshot(const ChangeScope& scope);
  // Logs its failures; only a cancellation leaves it.
  static Task<void> revokeTokens(HttpClientProvider& provider, LogoutSnapshot snapshot);
  static Task<std::optional<AccessTokenPtr>> requestGlobalUserToken(std::string audience, std::vector<std::string> scope);
  static Task<std::optional<AccessTokenPtr>> requestOrgUserToken(std::string organizationId, std::string workspaceId,
                                                                  std::string audience, std::vector<std::string> scope);
};

class SkerryHandlerImpl final : public app::daemon::auth::skerry::SkerryHandler {
 public:
  SkerryHandlerImpl(quill::runtime::Scope cs, std::shared_ptr<HttpClientProvider> httpClientProvider)
      : cs_(std::move(cs)), httpClientProvider_(std::move(httpClientProvider)) {}
  Task<std::string> getBaseUrl() override;
  Task<void> setBaseUrl(std::string url) override;

 private:
  quill::runtime::Scope cs_;
  std::shared_ptr<HttpClientProvider> httpClientProvider_;
};

struct InitFuncs {
  // Registers the two configuration types and keeps the base URL secret in step with the keychain.
  static Task<std::shared_ptr<app::daemon::auth::skerry::SkerryHandler>> initSkerry(
      quill::runtime::Scope scope, std::shared_ptr<HttpClientProvider> provider, app::keychain::KeychainPtr keychain);
  // Registers the seven account types, keeps the token secrets in step with the keychain and starts
  // the five request loops.
  static Task<std::shared_ptr<AuthNUserHandler>> initAuthN(quill::runtime::Scope scope, std::shared_ptr<HttpClientProvider> provider,
                                                           std::shared_ptr<SystemUriLauncher> uriLauncher,
                                                           app::keychain::KeychainPtr keychain);
};

}  // namespace app::daemon::auth::authn
