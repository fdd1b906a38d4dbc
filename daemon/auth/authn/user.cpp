/*
 * Keeps the signed-in user as a durable entity tied to one SkerryConfig, with an optional
 * reference to a secret that holds the OIDC tokens. getOrCreate finds or makes the entity,
 * setTokens fills, replaces or drops its secret inside a change scope, and tokens() reads the
 * secret back and asks for a new set when an expiry check reports one due. Account details are
 * read from the claims stored with the tokens, so they need no request of their own.
 */
#include "daemon/auth/authn/user.h"

#include "applib/json/json_fields.h"
#include "daemon/auth/authn/log.h"
#include "daemon/auth/authn/requests.h"
#include "daemon/auth/oauth/ext.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/keychain/secrets_sync.h"
#include "kernel/runtime/errors.h"

namespace app::daemon::auth::authn {

namespace fields = app::libraries::ex::serialization::json;
using app::daemon::auth::oauth::ExpiryFuncs;

const std::shared_ptr<app::logger::TaggedLogger>& authnLog() {
  static const auto logger = app::logger::taggedLogger("authn");
  return logger;
}

const std::vector<std::string>& additionalScopes() {
  static const std::vector<std::string> scopes{"org-service"};
  return scopes;
}

std::string getOrgUserInfoJwtEndpoint(const app::oauth::OAuthAuthorizationServerMetadata& metadata) {
  return fields::string(metadata.json(), "org_user_info_jwt_endpoint");
}

std::string getListOrganizationsEndpoint(const app::oauth::OAuthAuthorizationServerMetadata& metadata) {
  return fields::string(metadata.json(), "list_orgs_endpoint");
}

// ---- the secret

const AuthNTokensSecret::Type& AuthNTokensSecret::type() {
  // Allocated once and never freed, so references to the type stay valid even while other statics
  // are destroyed at exit.
  static const auto* type =
      new Type("authn-tokens-secret", "AuthNTokensSecret", std::make_shared<const app::daemon::auth::oauth::OidcTokensSerializer>());
  return *type;
}

AuthNTokensSecretPtr AuthNTokensSecret::create(const ChangeScope& scope, const std::string& userId, OidcTokens tokens) {
  return type().new_(scope, app::environments::daemonStorageKey(), "AuthN", userId, std::move(tokens));
}

// ---- account information

std::string AuthNUserInfo::userId() const { return fields::string(json_, "sub"); }
std::string AuthNUserInfo::name() const { return fields::string(json_, "name"); }
std::string AuthNUserInfo::email() const { return fields::string(json_, "email"); }
std::optional<std::string> AuthNUserInfo::velmoraAccountLogin() const { return fields::stringOrNull(json_, "velmora_account_login"); }
std::optional<std::string> AuthNUserInfo::picture() const { return fields::stringOrNull(json_, "picture"); }
std::optional<std::vector<std::string>> AuthNUserInfo::linkedEmails() const {
  return fields::listOrNull<std::string>(json_, "linked_emails",
                                         [](const Json& element) { return std::optional(fields::stringValue(element)); });
}

// ---- the user

class AuthNUser::Type final : public quill::kernel::DurableEntityType {
 public:
  // The configuration is required but the secret is optional, because getOrCreate makes the user
  // before any tokens exist.
  Type()
      : DurableEntityType("authn-user-2", "", tendrildb::ReifyAs<AuthNUser>()),
        skerryConfig(requiredRef<SkerryConfig>("skerryConfig")),
        secret(optionalRef<AuthNTokensSecret>("secret", {tendrildb::RefFlags::CASCADE_DELETE})) {}
  const tendrildb::RequiredAttr<SkerryConfigPtr>& skerryConfig;
  const tendrildb::OptionalAttr<AuthNTokensSecretPtr>& secret;
};

const AuthNUser::Type& AuthNUser::type() {
  static const auto* type = new Type();
  return *type;
}

const tendrildb::EntityType& authNUserType() { return AuthNUser::type(); }

// Identity is the entity id alone, in step with Hash(): two objects for the same entity are equal
// whatever their attributes hold.
bool AuthNUser::Equals(const tendrildb::ValueObject& other) const {
  const auto* that = dynamic_cast<const AuthNUser*>(&other);
  return that && that->eid_ == eid_;
}

void AuthNUser::logNotLoggedIn() { authnLog()->debug("User not logged in"); }

namespace {

// Scans the users and compares configurations by entity id, not by pointer; the first match wins,
// and nullptr means no sign-in was started for this configuration.
AuthNUserPtr userOf(const SkerryConfigPtr& config) {
  for (const auto& entity : AuthNUser::type().all()) {
    auto user = std::static_pointer_cast<const AuthNUser>(entity);
    if (user->skerryConfig()->eid() == config->eid()) return user;
  }
  return nullptr;
}

}  // namespace

// Looks before creating, so signing in again under the same configuration reuses the entity and
// whatever secret it holds.
AuthNUserPtr AuthNUser::getOrCreate(const ChangeScope& scope, const SkerryConfigPtr& config) {
  if (auto found = userOf(config)) return found;
  const auto created = type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
    b.set(type().skerryConfig, config);
  });
  return std::static_pointer_cast<const AuthNUser>(created);
}

AuthNUserPtr AuthNUser::currentUser() {
  const SkerryConfigPtr config = SkerryConfig::current();
  return config ? userOf(config) : nullptr;
}

SkerryConfigPtr AuthNUser::skerryConfig() const { return type().skerryConfig.getValue(*this); }
AuthNTokensSecretPtr AuthNUser::secret() const { return type().secret.getValue(*this).value_or(nullptr); }

Task<std::optional<OidcTokens>> AuthNUser::currentTokens() const {
  const AuthNTokensSecretPtr held = secret();
  if (!held) {
    authnLog()->debug("User login failed or not completed");
    co_return std::nullopt;
  }
  co_return co_await app::keychain::SecretsFuncs::awaitSecretOrDelete<OidcTokens>(held);
}

// If the held secret belongs to "u1" and the new tokens have sub "u1", the secret is updated in
// place. If their sub is "u2", the old secret is deleted and a new one linked, since the account
// id is part of the secret's identity. Empty tokens just delete what is held.
void AuthNUser::setTokens(const ChangeScope& scope, const std::optional<OidcTokens>& tokens) const {
  const AuthNTokensSecretPtr held = secret();
  if (!tokens) {
    if (held) scope.delete_(*held);
    return;
  }
  // Read before anything is changed, so tokens without a "sub" claim fail while the old secret is
  // still in place.
  const std::string userId = AuthnFuncs::asAccountInfo(*tokens).userId();
  if (held && held->accountId() == userId) {
    held->setSecret(scope, *tokens);
    return;
  }
  if (held) scope.delete_(*held);
  const AuthNTokensSecretPtr created = AuthNTokensSecret::create(scope, userId, *tokens);
  tendrildb::ChangeScopeFuncs::set(scope, *this, type().secret, std::optional<AuthNTokensSecretPtr>(created));
}

Task<std::optional<OidcTokens>> AuthNUser::tokens() const {
  const std::optional<OidcTokens> current = co_await currentTokens();
  if (!current) co_return std::nullopt;
  // Kept in a variable because it decides twice: whether to refresh, and whether a failed refresh
  // is fatal.
  const bool accessExpired = ExpiryFuncs::isExpired(*current->accessToken);
  if (!accessExpired && !ExpiryFuncs::isIdTokenExpired(*current)) co_return current;
  // Fetches the entity again by id because the request takes a shared pointer and this method only
  // has a bare this.
  const AuthNUserPtr self = std::static_pointer_cast<const AuthNUser>(tendrildb::EntityFuncs::entity(eid_));
  std::exception_ptr failure;
  try {
    co_return co_await AuthNRefreshRequest::performRequest(self, current->refreshToken);
  } catch (...) {
    // Carried out of the handler because C++ does not allow co_await inside a catch block.
    failure = std::current_exception();
  }
  // Cancellation must win over the fallback below, or a cancelled caller would carry on with the
  // old tokens.
  co_await quill::runtime::EnsureActive();
  // With an expired access token nothing usable is left, so the refresh error goes to the caller.
  // If only the ID token was due, the current set is still returned, with a warning.
  if (accessExpired) std::rethrow_exception(failure);
  authnLog()->warn("Tokens refresh failed; continuing with the current tokens while the access token is valid", failure);
  co_return current;
}

// Uses currentTokens() rather than tokens(), so asking for account details does not trigger a
// refresh and works on expired tokens too.
Task<std::optional<AuthNUserInfo>> AuthnFuncs::currentUserInfo() {
  std::function<Task<std::optional<AuthNUserInfo>>(AuthNUserPtr)> block = [](AuthNUserPtr user) -> Task<std::optional<AuthNUserInfo>> {
    const auto tokens = co_await user->currentTokens();
    if (!tokens) co_return std::nullopt;
    co_return asAccountInfo(*tokens);
  };
  co_return co_await AuthNUser::withUser<AuthNUserInfo>(block);
}

}  // namespace app::daemon::auth::authn
