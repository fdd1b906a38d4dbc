#pragma once
// Request entities: in-memory entities that carry the inputs of one network-bound account operation
// and a one-shot completion handle. Callers create or join a request in one change and wait on its
// handle; a named loop works each request in a task of its own. Retracting a request cancels its
// handle with "Request entity retracted".

#include "daemon/auth/authn/user.h"
#include "daemon/auth/oauth/client.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/entities.h"
#include "kernel/tendrildb/instructions.h"

namespace app::daemon::auth::authn {

namespace rt = quill::runtime;

// The completion handle: first outcome wins, any number of waiters, no parent task.
template <class T>
class RequestResult final : public tendrildb::ValueObject {
 public:
  rt::CompletableDeferred<T> deferred{nullptr};
  void cancel() const {
    deferred.CompleteExceptionally(std::make_exception_ptr(rt::CancellationException("Request entity retracted")));
  }
  std::string Text() const override { return "RequestResult"; }
};
template <class T>
using RequestResultPtr = std::shared_ptr<const RequestResult<T>>;

namespace detail {
struct NoCallback final : tendrildb::RetractableEntity::Callback {
  void afterRetract(const ChangeScope&) const override {}
};
}  // namespace detail

// A request kind whose handle yields T. `Kind` names the concrete class for its attribute lookups.
template <class Kind, class T>
class RequestEntity : public tendrildb::RetractableEntity {
 public:
  explicit RequestEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::shared_ptr<const Callback> onRetract() const override {
    try {
      result()->cancel();
    } catch (const std::exception&) {
      // the entity is gone with its handle already
    }
    return std::make_shared<detail::NoCallback>();
  }
  RequestResultPtr<T> result() const { return Kind::type().result.getValue(*this); }
  void setResult(T value) const { result()->deferred.Complete(std::move(value)); }
  void setFailure(std::exception_ptr failure) const { result()->deferred.CompleteExceptionally(std::move(failure)); }
  AuthNUserPtr user() const { return Kind::type().user.getValue(*this); }

 private:
  EID eid_;
};

using Parameters = app::daemon::auth::oauth::Parameters;

class AuthNLoginRequest final : public RequestEntity<AuthNLoginRequest, OidcTokens> {
 public:
  using RequestEntity::RequestEntity;
  std::string Text() const override { return "AuthNLoginRequest(eid=" + std::to_string(eid()) + ")"; }
  class Type;
  static const Type& type();
  static std::shared_ptr<const AuthNLoginRequest> getOrCreate(const ChangeScope& scope, const AuthNUserPtr& user);
  // The tokens of the completed sign-in; a cancellation of the caller retracts the request.
  static Task<OidcTokens> performRequest(AuthNUserPtr user);
};

// Success: new tokens, or none when the refresh token was refused.
class AuthNRefreshRequest final : public RequestEntity<AuthNRefreshRequest, std::optional<OidcTokens>> {
 public:
  using RequestEntity::RequestEntity;
  std::string Text() const override { return "AuthNRefreshRequest(eid=" + std::to_string(eid()) + ")"; }
  class Type;
  static const Type& type();
  std::string refreshToken() const;
  static std::shared_ptr<const AuthNRefreshRequest> getOrCreate(const ChangeScope& scope, const AuthNUserPtr& user,
                                                                const std::string& refreshToken);
  static Task<std::optional<OidcTokens>> performRequest(AuthNUserPtr user, std::string refreshToken);
};

struct GlobalUserTokenInfo {
  AuthNUserPtr user;
  std::string audience;
  std::optional<std::vector<std::string>> scope;
  bool operator==(const GlobalUserTokenInfo& other) const {
    return user->eid() == other.user->eid() && audience == other.audience && scope == other.scope;
  }
  std::string text() const;
};

struct OrgUserTokenInfo {
  AuthNUserPtr user;
  std::string organizationId;
  std::string workspaceId;
  std::string audience;
  std::optional<std::vector<std::string>> scope;
  bool operator==(const OrgUserTokenInfo& other) const {
    return user->eid() == other.user->eid() && organizationId == other.organizationId && workspaceId == other.workspaceId &&
           audience == other.audience && scope == other.scope;
  }
  std::string text() const;
};

// "[a, b]", or "null".
std::string scopeText(const std::optional<std::vector<std::string>>& scope);

// The info record as a database value, equal by value.
template <class Info>
class InfoValue final : public tendrildb::ValueObject {
 public:
  explicit InfoValue(Info info) : info(std::move(info)) {}
  const Info info;
  bool Equals(const ValueObject& other) const override {
    const auto* that = dynamic_cast<const InfoValue*>(&other);
    return that && that->info == info;
  }
  int32_t Hash() const override { return static_cast<int32_t>(std::hash<std::string>()(info.text())); }
  std::string Text() const override { return info.text(); }
};

using ScopedTokenResult = std::optional<AccessTokenPtr>;

class GlobalUserTokenRequest final : public RequestEntity<GlobalUserTokenRequest, ScopedTokenResult> {
 public:
  using RequestEntity::RequestEntity;
  std::string Text() const override { return "GlobalUserTokenRequest(eid=" + std::to_string(eid()) + ")"; }
  class Type;
  static const Type& type();
  GlobalUserTokenInfo tokenInfo() const;
  static std::shared_ptr<const GlobalUserTokenRequest> getOrCreate(const ChangeScope& scope, const GlobalUserTokenInfo& info);
  static Task<ScopedTokenResult> performRequest(GlobalUserTokenInfo info);
};

class OrgUserTokenRequest final : public RequestEntity<OrgUserTokenRequest, ScopedTokenResult> {
 public:
  using RequestEntity::RequestEntity;
  std::string Text() const override { return "OrgUserTokenRequest(eid=" + std::to_string(eid()) + ")"; }
  class Type;
  static const Type& type();
  OrgUserTokenInfo tokenInfo() const;
  static std::shared_ptr<const OrgUserTokenRequest> getOrCreate(const ChangeScope& scope, const OrgUserTokenInfo& info);
  static Task<ScopedTokenResult> performRequest(OrgUserTokenInfo info);
};

// Stays after handling as the user's cache of the organisation users' information token.
class OrgUsersInfoRequest final : public RequestEntity<OrgUsersInfoRequest, AccessTokenPtr> {
 public:
  using RequestEntity::RequestEntity;
  std::string Text() const override { return "OrgUsersInfoRequest(eid=" + std::to_string(eid()) + ")"; }
  class Type;
  static const Type& type();
  OidcTokens tokens() const;
  // Pending: false; cancelled, failed or expired: true.
  bool shouldRequestNewToken() const;
  static std::shared_ptr<const OrgUsersInfoRequest> getOrCreate(const ChangeScope& scope, const AuthNUserPtr& user,
                                                                const OidcTokens& tokens);
};

struct OrgUsersInfoFuncs {
  // The JWT text, or the stored failure.
  static Task<std::string> requestOrgUsersInfoJwt(AuthNUserPtr user, OidcTokens tokens);
};

// The seven types of the account services, in their registration order.
void registerAuthNTypes(const ChangeScope& scope);

// Starts the loop `name` in `scope`: for every request of `type`, present or future, one child task
// runs handler(request), and the request is retracted when it ends unless `keep`.
template <class E>
rt::JobPtr launchRequestLoop(const rt::Scope& scope, std::string name, const tendrildb::EntityType& type,
                             std::function<Task<void>(std::shared_ptr<const E>)> handler, bool keep = false) {
  auto loop = [&type, handler, keep]() -> Task<void> {
    auto block = [handler, keep](rt::Scope, tendrildb::EntityPtr entity) -> Task<void> {
      const auto request = std::static_pointer_cast<const E>(entity);
      if (keep) {
        co_await handler(request);
        co_return;
      }
      auto work = [&](rt::Scope, tendrildb::EntityPtr) -> Task<void> { co_await handler(request); };
      co_await quill::kernel::EntitiesFuncs::useEntity(entity, work);
    };
    co_await quill::kernel::rete::ReteFuncs::launchOnEach(quill::kernel::rete::QueriesFuncs::each(type), block);
    throw quill::util::IllegalStateException("unreachable");
  };
  return scope.Launch(loop, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>(std::move(name)))));
}

}  // namespace app::daemon::auth::authn
