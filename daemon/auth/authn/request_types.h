#pragma once
// The entity types of the request kinds (in memory only: no durable mixin).

#include "daemon/auth/authn/requests.h"

namespace app::daemon::auth::authn {

using tendrildb::RefFlags;

template <class E, class T>
class RequestType : public tendrildb::EntityType {
 public:
  RequestType(std::string ident, std::initializer_list<RefFlags> userFlags)
      : EntityType(std::move(ident), "", tendrildb::ReifyAs<E>()),
        user(requiredRef<AuthNUser>("user", userFlags)) {}
  const tendrildb::RequiredAttr<AuthNUserPtr>& user;
};

class AuthNLoginRequest::Type final : public RequestType<AuthNLoginRequest, OidcTokens> {
 public:
  Type()
      : RequestType("app.daemon.auth.authn.impl.AuthNLoginRequest", {RefFlags::CASCADE_DELETE_BY, RefFlags::UNIQUE}),
        result(requiredTransient<RequestResultPtr<OidcTokens>>("result")) {}
  const tendrildb::RequiredAttr<RequestResultPtr<OidcTokens>>& result;
};

class AuthNRefreshRequest::Type final : public RequestType<AuthNRefreshRequest, std::optional<OidcTokens>> {
 public:
  Type()
      : RequestType("app.daemon.auth.authn.impl.AuthNRefreshRequest", {RefFlags::CASCADE_DELETE_BY, RefFlags::UNIQUE}),
        refreshToken(requiredTransient<std::shared_ptr<const TextValue>>("refreshToken")),
        result(requiredTransient<RequestResultPtr<std::optional<OidcTokens>>>("result")) {}
  // A refresh token never becomes a plain database value that a text form of the database shows.
  class TextValue final : public tendrildb::ValueObject {
   public:
    explicit TextValue(std::string text) : text(std::move(text)) {}
    const std::string text;
    std::string Text() const override { return "****"; }
  };
  const tendrildb::RequiredAttr<std::shared_ptr<const TextValue>>& refreshToken;
  const tendrildb::RequiredAttr<RequestResultPtr<std::optional<OidcTokens>>>& result;
};

class GlobalUserTokenRequest::Type final : public RequestType<GlobalUserTokenRequest, ScopedTokenResult> {
 public:
  Type()
      : RequestType("app.daemon.auth.authn.impl.GlobalUserTokenRequest", {RefFlags::CASCADE_DELETE_BY}),
        info(requiredTransient<std::shared_ptr<const InfoValue<GlobalUserTokenInfo>>>("info", tendrildb::Indexing::UNIQUE)),
        result(requiredTransient<RequestResultPtr<ScopedTokenResult>>("result")) {}
  const tendrildb::RequiredAttr<std::shared_ptr<const InfoValue<GlobalUserTokenInfo>>>& info;
  const tendrildb::RequiredAttr<RequestResultPtr<ScopedTokenResult>>& result;
};

class OrgUserTokenRequest::Type final : public RequestType<OrgUserTokenRequest, ScopedTokenResult> {
 public:
  Type()
      : RequestType("app.daemon.auth.authn.impl.OrgUserTokenRequest", {RefFlags::CASCADE_DELETE_BY}),
        info(requiredTransient<std::shared_ptr<const InfoValue<OrgUserTokenInfo>>>("info", tendrildb::Indexing::UNIQUE)),
        result(requiredTransient<RequestResultPtr<ScopedTokenResult>>("result")) {}
  const tendrildb::RequiredAttr<std::shared_ptr<const InfoValue<OrgUserTokenInfo>>>& info;
  const tendrildb::RequiredAttr<RequestResultPtr<ScopedTokenResult>>& result;
};

class OrgUsersInfoRequest::Type final : public RequestType<OrgUsersInfoRequest, AccessTokenPtr> {
 public:
  class TokensValue final : public tendrildb::ValueObject {
   public:
    explicit TokensValue(OidcTokens tokens) : tokens(std::move(tokens)) {}
    const OidcTokens tokens;
    std::string Text() const override { return tokens.text(); }
  };
  Type()
      : RequestType("app.daemon.auth.authn.impl.OrgUsersInfoRequest", {RefFlags::CASCADE_DELETE_BY, RefFlags::UNIQUE}),
        tokens(requiredTransient<std::shared_ptr<const TokensValue>>("tokens")),
        result(requiredTransient<RequestResultPtr<AccessTokenPtr>>("result")) {}
  const tendrildb::RequiredAttr<std::shared_ptr<const TokensValue>>& tokens;
  const tendrildb::RequiredAttr<RequestResultPtr<AccessTokenPtr>>& result;
};

}  // namespace app::daemon::auth::authn
