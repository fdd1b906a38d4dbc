#pragma once
// The signed-in user: one durable AuthNUser per cloud-platform configuration a sign-in was started
// for, its token set in a keychain secret (never in the snapshot), and the account information read
// from the ID token's claims.

#include "applib/http/http_client.h"
#include "daemon/auth/oauth/tokens.h"
#include "daemon/auth/skerry/skerry.h"
#include "daemon/entities/keychain/secrets.h"
#include "kernel/rete/service/rete_ext.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::auth::authn {

using app::daemon::auth::oauth::AccessToken;
using app::daemon::auth::oauth::AccessTokenPtr;
using app::daemon::auth::oauth::Json;
using app::daemon::auth::oauth::OidcTokens;
using app::daemon::auth::skerry::SkerryConfig;
using app::daemon::auth::skerry::SkerryConfigPtr;
using app::daemon::network::HttpClient;
using app::daemon::network::HttpClientProvider;
using quill::runtime::Task;
using tendrildb::ChangeScope;
using tendrildb::EID;

class AuthNTokensSecret final : public app::keychain::TypedKeychainSecret<OidcTokens> {
 public:
  using TypedKeychainSecret::TypedKeychainSecret;
  using Type = app::keychain::KeychainSecretEntityType<AuthNTokensSecret, OidcTokens>;
  // "authn-tokens-secret"; service id "AuthN", account id the "sub" of the tokens.
  static const Type& type();
  static std::shared_ptr<const AuthNTokensSecret> create(const ChangeScope& scope, const std::string& userId, OidcTokens tokens);
};
using AuthNTokensSecretPtr = std::shared_ptr<const AuthNTokensSecret>;

// A view of the claims; members are read when asked for. Missing required claims fail as the JSON
// member readers do.
class AuthNUserInfo {
 public:
  explicit AuthNUserInfo(Json json) : json_(std::move(json)) {}
  const Json& json() const { return json_; }
  std::string userId() const;
  std::string name() const;
  std::string email() const;
  std::optional<std::string> velmoraAccountLogin() const;
  std::optional<std::vector<std::string>> linkedEmails() const;
  std::optional<std::string> picture() const;
  std::string text() const { return json_.dump(); }

 private:
  Json json_;
};

class AuthNUser;
using AuthNUserPtr = std::shared_ptr<const AuthNUser>;

class AuthNUser final : public tendrildb::Entity {
 public:
  explicit AuthNUser(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override { return eid_; }
  std::string Text() const override { return "AuthNUser(eid=" + std::to_string(eid_) + ")"; }

  class Type;
  // "authn-user-2"
  static const Type& type();

  static AuthNUserPtr getOrCreate(const ChangeScope& scope, const SkerryConfigPtr& config);
  // The user of the current configuration, or none.
  static AuthNUserPtr currentUser();
  // block(user) while the user entity exists; none when nobody is signed in or the user went away.
  template <class R>
  static Task<std::optional<R>> withUser(std::function<Task<std::optional<R>>(AuthNUserPtr)> block);

  SkerryConfigPtr skerryConfig() const;
  AuthNTokensSecretPtr secret() const;
  // The stored token set, never refreshed; none without one.
  Task<std::optional<OidcTokens>> currentTokens() const;
  // Stores the token set as the secret (replacing a secret of another account), or drops it.
  void setTokens(const ChangeScope& scope, const std::optional<OidcTokens>& tokens) const;
  // The stored token set, refreshed first when the access or the ID token is due.
  Task<std::optional<OidcTokens>> tokens() const;

  // block(user, tokens) for a signed-in user with usable tokens; none otherwise.
  template <class R>
  static Task<std::optional<R>> withLoggedInUser(std::function<Task<std::optional<R>>(AuthNUserPtr, OidcTokens)> block);

 private:
  static void logNotLoggedIn();
  EID eid_;
};

struct AuthnFuncs {
  static AuthNUserInfo asAccountInfo(const OidcTokens& tokens) { return AuthNUserInfo(tokens.claims); }
  static Task<std::optional<AuthNUserInfo>> currentUserInfo();
};

// Registers AuthNUser and AuthNTokensSecret (the request kinds register with the loops).
const tendrildb::EntityType& authNUserType();

template <class R>
Task<std::optional<R>> AuthNUser::withUser(std::function<Task<std::optional<R>>(AuthNUserPtr)> block) {
  const AuthNUserPtr user = currentUser();
  if (!user) {
    logNotLoggedIn();
    co_return std::nullopt;
  }
  auto body = [&](quill::runtime::Scope) -> Task<std::optional<R>> { co_return co_await block(user); };
  std::vector<tendrildb::EntityPtr> entities{user};
  const auto result = co_await quill::kernel::ReteExtFuncs::tryWithEntities(std::move(entities), body);
  const auto value = quill::kernel::rete::WithMatchResultFuncs::getOrNull(result);
  if (!value) co_return std::nullopt;
  co_return *value;
}

template <class R>
Task<std::optional<R>> AuthNUser::withLoggedInUser(std::function<Task<std::optional<R>>(AuthNUserPtr, OidcTokens)> block) {
  std::function<Task<std::optional<R>>(AuthNUserPtr)> inner = [&](AuthNUserPtr user) -> Task<std::optional<R>> {
    const std::optional<OidcTokens> tokens = co_await user->tokens();
    if (!tokens) co_return std::nullopt;
    co_return co_await block(user, *tokens);
  };
  co_return co_await withUser<R>(inner);
}

}  // namespace app::daemon::auth::authn
