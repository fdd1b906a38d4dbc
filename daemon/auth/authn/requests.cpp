#include "daemon/auth/authn/request_types.h"

#include "daemon/auth/authn/log.h"
#include "daemon/auth/oauth/ext.h"
#include "kernel/runtime/errors.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::auth::authn {

using quill::kernel::ChangeFuncs;
using tendrildb::EntityAttributeFuncs;
using tendrildb::Value;
using tendrildb::ValueCodec;

namespace {

template <class E, class A, class V>
std::shared_ptr<const E> byUnique(const A& attribute, const V& value) {
  return std::static_pointer_cast<const E>(EntityAttributeFuncs::entity(attribute, ValueCodec<V>::to(value)));
}

// Waits on a handle; the stored failure is raised as it was stored.
template <class T>
Task<T> awaitResult(const RequestResultPtr<T>& result) {
  co_return co_await result->deferred.Await();
}

// Joins the pending request of `info`, or creates it; a join is told in a DEBUG line
// "<kind> request '<eid>' joined".
template <class Request, class Info>
Task<RequestResultPtr<ScopedTokenResult>> joinOrCreate(const Info& info, const std::string& kind) {
  bool joined = false;
  auto getOrCreate = [&](const ChangeScope& scope) {
    const auto value = std::make_shared<const InfoValue<Info>>(info);
    joined = byUnique<Request>(Request::type().info, value) != nullptr;  // the last run of the body decides
    return Request::getOrCreate(scope, info);
  };
  const std::shared_ptr<const Request> request = co_await ChangeFuncs::change(getOrCreate);
  if (joined) authnLog()->debug(kind + " request '" + std::to_string(request->eid()) + "' joined");
  co_return request->result();
}

}  // namespace

std::string scopeText(const std::optional<std::vector<std::string>>& scope) {
  if (!scope) return "null";
  std::string out = "[";
  for (size_t i = 0; i < scope->size(); ++i) out += (i ? ", " : "") + (*scope)[i];
  return out + "]";
}

std::string GlobalUserTokenInfo::text() const {
  return "GlobalUserTokenInfo(user=" + user->Text() + ", audience=" + audience + ", scope=" + scopeText(scope) + ")";
}

std::string OrgUserTokenInfo::text() const {
  return "OrgUserTokenInfo(user=" + user->Text() + ", organizationId=" + organizationId + ", workspaceId=" + workspaceId +
         ", audience=" + audience + ", scope=" + scopeText(scope) + ")";
}

// ---- sign-in

const AuthNLoginRequest::Type& AuthNLoginRequest::type() {
  static const auto* type = new Type();
  return *type;
}

std::shared_ptr<const AuthNLoginRequest> AuthNLoginRequest::getOrCreate(const ChangeScope& scope, const AuthNUserPtr& user) {
  if (auto found = byUnique<AuthNLoginRequest>(type().user, user)) return found;
  return std::static_pointer_cast<const AuthNLoginRequest>(type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(type().user, user);
    b.set(type().result, std::make_shared<const RequestResult<OidcTokens>>());
  }));
}

Task<OidcTokens> AuthNLoginRequest::performRequest(AuthNUserPtr user) {
  const auto request = co_await ChangeFuncs::change([&](const ChangeScope& scope) { return getOrCreate(scope, user); });
  const RequestResultPtr<OidcTokens> result = request->result();
  std::exception_ptr failure;
  try {
    co_return co_await awaitResult(result);
  } catch (...) {
    failure = std::current_exception();
  }
  if (rt::IsCancellation(failure)) {
    // The caller gave up, or the request went: the sign-in ends with it.
    auto retract = [&]() -> Task<void> {
      co_await ChangeFuncs::change([&](const ChangeScope& scope) {
        if (tendrildb::EntityFuncs::exists(*request)) scope.delete_(*request);
      });
    };
    co_await rt::WithContext(quill::kernel::EntitiesFuncs::cleanUpContext(co_await rt::CurrentContext()), retract);
  }
  std::rethrow_exception(failure);
}

// ---- refresh

const AuthNRefreshRequest::Type& AuthNRefreshRequest::type() {
  static const auto* type = new Type();
  return *type;
}

std::string AuthNRefreshRequest::refreshToken() const { return type().refreshToken.getValue(*this)->text; }

std::shared_ptr<const AuthNRefreshRequest> AuthNRefreshRequest::getOrCreate(const ChangeScope& scope, const AuthNUserPtr& user,
                                                                            const std::string& refreshToken) {
  if (auto found = byUnique<AuthNRefreshRequest>(type().user, user)) return found;
  return std::static_pointer_cast<const AuthNRefreshRequest>(type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(type().user, user);
    b.set(type().refreshToken, std::make_shared<const Type::TextValue>(refreshToken));
    b.set(type().result, std::make_shared<const RequestResult<std::optional<OidcTokens>>>());
  }));
}

Task<std::optional<OidcTokens>> AuthNRefreshRequest::performRequest(AuthNUserPtr user, std::string refreshToken) {
  const auto result = co_await ChangeFuncs::change([&](const ChangeScope& scope) { return getOrCreate(scope, user, refreshToken)->result(); });
  co_return co_await awaitResult(result);
}

// ---- scoped tokens

const GlobalUserTokenRequest::Type& GlobalUserTokenRequest::type() {
  static const auto* type = new Type();
  return *type;
}

GlobalUserTokenInfo GlobalUserTokenRequest::tokenInfo() const { return type().info.getValue(*this)->info; }

std::shared_ptr<const GlobalUserTokenRequest> GlobalUserTokenRequest::getOrCreate(const ChangeScope& scope, const GlobalUserTokenInfo& info) {
  const auto value = std::make_shared<const InfoValue<GlobalUserTokenInfo>>(info);
  if (auto found = byUnique<GlobalUserTokenRequest>(type().info, value)) return found;
  return std::static_pointer_cast<const GlobalUserTokenRequest>(type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(type().user, info.user);
    b.set(type().info, value);
    b.set(type().result, std::make_shared<const RequestResult<ScopedTokenResult>>());
  }));
}

Task<ScopedTokenResult> GlobalUserTokenRequest::performRequest(GlobalUserTokenInfo info) {
  const auto result = co_await joinOrCreate<GlobalUserTokenRequest>(info, "Global user token");
  co_return co_await awaitResult(result);
}

const OrgUserTokenRequest::Type& OrgUserTokenRequest::type() {
  static const auto* type = new Type();
  return *type;
}

OrgUserTokenInfo OrgUserTokenRequest::tokenInfo() const { return type().info.getValue(*this)->info; }

std::shared_ptr<const OrgUserTokenRequest> OrgUserTokenRequest::getOrCreate(const ChangeScope& scope, const OrgUserTokenInfo& info) {
  const auto value = std::make_shared<const InfoValue<OrgUserTokenInfo>>(info);
  if (auto found = byUnique<OrgUserTokenRequest>(type().info, value)) return found;
  return std::static_pointer_cast<const OrgUserTokenRequest>(type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(type().user, info.user);
    b.set(type().info, value);
    b.set(type().result, std::make_shared<const RequestResult<ScopedTokenResult>>());
  }));
}

Task<ScopedTokenResult> OrgUserTokenRequest::performRequest(OrgUserTokenInfo info) {
  const auto result = co_await joinOrCreate<OrgUserTokenRequest>(info, "Org user token");
  co_return co_await awaitResult(result);
}

// ---- organisation users' information

const OrgUsersInfoRequest::Type& OrgUsersInfoRequest::type() {
  static const auto* type = new Type();
  return *type;
}

OidcTokens OrgUsersInfoRequest::tokens() const { return type().tokens.getValue(*this)->tokens; }

bool OrgUsersInfoRequest::shouldRequestNewToken() const {
  const auto& deferred = result()->deferred;
  if (!deferred.IsCompleted()) return false;
  if (deferred.Failure()) return true;
  return app::daemon::auth::oauth::ExpiryFuncs::isExpired(*deferred.Get());
}

std::shared_ptr<const OrgUsersInfoRequest> OrgUsersInfoRequest::getOrCreate(const ChangeScope& scope, const AuthNUserPtr& user,
                                                                            const OidcTokens& tokens) {
  if (auto found = byUnique<OrgUsersInfoRequest>(type().user, user)) {
    if (!found->shouldRequestNewToken()) return found;
    scope.delete_(*found);
  }
  return std::static_pointer_cast<const OrgUsersInfoRequest>(type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(type().user, user);
    b.set(type().tokens, std::make_shared<const Type::TokensValue>(tokens));
    b.set(type().result, std::make_shared<const RequestResult<AccessTokenPtr>>());
  }));
}

Task<std::string> OrgUsersInfoFuncs::requestOrgUsersInfoJwt(AuthNUserPtr user, OidcTokens tokens) {
  const auto result = co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    return OrgUsersInfoRequest::getOrCreate(scope, user, tokens)->result();
  });
  const AccessTokenPtr token = co_await awaitResult(result);
  co_return token->value;
}

void registerAuthNTypes(const ChangeScope& scope) {
  scope.register_(authNUserType());
  scope.register_(AuthNLoginRequest::type());
  scope.register_(AuthNTokensSecret::type());
  scope.register_(AuthNRefreshRequest::type());
  scope.register_(OrgUsersInfoRequest::type());
  scope.register_(OrgUserTokenRequest::type());
  scope.register_(GlobalUserTokenRequest::type());
}

}  // namespace app::daemon::auth::authn
