#pragma once
// The /accounts/authn area of the local API: sign-in, sign-out, the signed-in session, the user's
// organisations, and access tokens for other audiences, global or bound to one workspace.

#include "applib/http/http_client.h"
#include "daemon/auth/authn/authn.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/server/http_server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::endpoints::authn {

namespace model {

// A builder's `build` with a required field unset.
QUILL_DECLARE_ERROR(UninitializedFieldException, quill::util::IllegalStateException);

namespace detail {
template <class V>
V required(const std::optional<V>& field, const char* record, const char* name) {
  if (!field) throw UninitializedFieldException(std::string("Field '") + name + "' of " + record + " has not been set");
  return *field;
}
}  // namespace detail

struct AuthNAccount {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::vector<std::string>> linkedEmails;
  std::optional<std::string> picture;
  bool operator==(const AuthNAccount&) const = default;
};
QUILL_RECORD(AuthNAccount, id, name, email, linkedEmails, picture)
QUILL_JSON_SERIAL_NAME(AuthNAccount, "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNAccount")
QUILL_RECORD_DEFAULTS(AuthNAccount, linkedEmails, picture)
struct AuthNAccountBuilder {
  std::optional<std::string> id, name, email;
  std::optional<std::vector<std::string>> linkedEmails;
  std::optional<std::string> picture;
  AuthNAccount build() const {
    return {detail::required(id, "AuthNAccount", "id"), detail::required(name, "AuthNAccount", "name"),
            detail::required(email, "AuthNAccount", "email"), linkedEmails, picture};
  }
};

struct AuthNWorkspace {
  std::string id;
  std::string name;
  bool operator==(const AuthNWorkspace&) const = default;
};
QUILL_RECORD(AuthNWorkspace, id, name)
QUILL_JSON_SERIAL_NAME(AuthNWorkspace, "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNWorkspace")
struct AuthNWorkspaceBuilder {
  std::optional<std::string> id, name;
  AuthNWorkspace build() const { return {detail::required(id, "AuthNWorkspace", "id"), detail::required(name, "AuthNWorkspace", "name")}; }
};

struct AuthNOrganization {
  std::string id;
  std::string name;
  std::vector<AuthNWorkspace> workspaces;
  bool operator==(const AuthNOrganization&) const = default;
};
QUILL_RECORD(AuthNOrganization, id, name, workspaces)
QUILL_JSON_SERIAL_NAME(AuthNOrganization, "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNOrganization")
struct AuthNOrganizationBuilder {
  std::optional<std::string> id, name;
  std::optional<std::vector<AuthNWorkspace>> workspaces;
  AuthNOrganization build() const {
    return {detail::required(id, "AuthNOrganization", "id"), detail::required(name, "AuthNOrganization", "name"),
            detail::required(workspaces, "AuthNOrganization", "workspaces")};
  }
};

struct AuthNTokenRequest {
  std::string organizationId;
  std::string workspaceId;
  std::string audience;
  std::optional<std::vector<std::string>> scope;
  bool operator==(const AuthNTokenRequest&) const = default;
};
QUILL_RECORD(AuthNTokenRequest, organizationId, workspaceId, audience, scope)
QUILL_JSON_SERIAL_NAME(AuthNTokenRequest, "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNTokenRequest")
QUILL_RECORD_DEFAULTS(AuthNTokenRequest, scope)

struct AuthNGlobalTokenRequest {
  std::string audience;
  std::optional<std::vector<std::string>> scope;
  bool operator==(const AuthNGlobalTokenRequest&) const = default;
};
QUILL_RECORD(AuthNGlobalTokenRequest, audience, scope)
QUILL_JSON_SERIAL_NAME(AuthNGlobalTokenRequest, "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNGlobalTokenRequest")
QUILL_RECORD_DEFAULTS(AuthNGlobalTokenRequest, scope)

// A token text whose text form is a fixed mask; its JSON form is the plain string.
struct MaskedToken {
  std::string value;
  bool operator==(const MaskedToken&) const = default;
};
inline void QuillText(std::string& out, const MaskedToken&) { out += "****"; }
inline int32_t QuillHash(const MaskedToken& token) { return quill::records::TextHash(token.value); }

struct AuthNTokenResponse {
  MaskedToken accessToken;
  std::optional<int64_t> expiresIn;
  bool operator==(const AuthNTokenResponse&) const = default;
};
QUILL_RECORD(AuthNTokenResponse, accessToken, expiresIn)
QUILL_JSON_SERIAL_NAME(AuthNTokenResponse, "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNTokenResponse")
QUILL_RECORD_DEFAULTS(AuthNTokenResponse, expiresIn)
struct AuthNTokenResponseBuilder {
  std::optional<std::string> accessToken;
  std::optional<int64_t> expiresIn;
  AuthNTokenResponse build() const { return {{detail::required(accessToken, "AuthNTokenResponse", "accessToken")}, expiresIn}; }
};

// The organisation service's answer; read only, with a reader that skips unknown keys.
struct WorkspaceItem {
  std::string id;
  std::string name;
  bool operator==(const WorkspaceItem&) const = default;
};
QUILL_RECORD(WorkspaceItem, id, name)
QUILL_JSON_SERIAL_NAME(WorkspaceItem, "com.velmora.app.daemon.endpoints.authn.server.WorkspaceItem")
struct OrgItem {
  std::string id;
  std::string name;
  std::optional<std::vector<WorkspaceItem>> workspaces;
  bool operator==(const OrgItem&) const = default;
};
QUILL_RECORD(OrgItem, id, name, workspaces)
QUILL_JSON_SERIAL_NAME(OrgItem, "com.velmora.app.daemon.endpoints.authn.server.OrgItem")
struct OrgListResponse {
  std::vector<OrgItem> items;
  bool operator==(const OrgListResponse&) const = default;
};
QUILL_RECORD(OrgListResponse, items)
QUILL_JSON_SERIAL_NAME(OrgListResponse, "com.velmora.app.daemon.endpoints.authn.server.OrgListResponse")

// The factories: a fresh builder, filled by `block`, then built.
struct AuthNAccountFuncs {
  static model::AuthNAccount AuthNAccount(const std::function<void(AuthNAccountBuilder&)>& block);
};
struct AuthNOrganizationFuncs {
  static model::AuthNOrganization AuthNOrganization(const std::function<void(AuthNOrganizationBuilder&)>& block);
};
struct AuthNWorkspaceFuncs {
  static model::AuthNWorkspace AuthNWorkspace(const std::function<void(AuthNWorkspaceBuilder&)>& block);
};
struct AuthNTokenResponseFuncs {
  static model::AuthNTokenResponse AuthNTokenResponse(const std::function<void(AuthNTokenResponseBuilder&)>& block);
};

}  // namespace model

namespace server {

using app::daemon::endpoints::runtime::server::Routing;
using quill::runtime::Task;

class DaemonAuthNApiServer {
 public:
  virtual ~DaemonAuthNApiServer() = default;
  virtual Task<std::optional<model::AuthNTokenResponse>> globalToken(model::AuthNGlobalTokenRequest request) = 0;
  virtual Task<model::AuthNAccount> login(bool force) = 0;
  virtual Task<void> logout() = 0;
  virtual Task<std::optional<std::vector<model::AuthNOrganization>>> organizations() = 0;
  virtual Task<std::optional<model::AuthNAccount>> session() = 0;
  virtual Task<std::optional<model::AuthNTokenResponse>> token(model::AuthNTokenRequest request) = 0;
};

class DaemonAuthNApiServerImpl final : public DaemonAuthNApiServer {
 public:
  DaemonAuthNApiServerImpl(std::shared_ptr<app::daemon::network::HttpClientProvider> httpClient,
                           std::shared_ptr<app::daemon::auth::authn::AuthNUserHandler> authNUserHandler)
      : httpClient_(std::move(httpClient)), authNUserHandler_(std::move(authNUserHandler)) {}
  Task<std::optional<model::AuthNTokenResponse>> globalToken(model::AuthNGlobalTokenRequest request) override;
  Task<model::AuthNAccount> login(bool force) override;
  Task<void> logout() override;
  Task<std::optional<std::vector<model::AuthNOrganization>>> organizations() override;
  Task<std::optional<model::AuthNAccount>> session() override;
  Task<std::optional<model::AuthNTokenResponse>> token(model::AuthNTokenRequest request) override;

 private:
  std::shared_ptr<app::daemon::network::HttpClientProvider> httpClient_;
  std::shared_ptr<app::daemon::auth::authn::AuthNUserHandler> authNUserHandler_;
};

// Missing required claims fail as the JSON member readers do.
model::AuthNAccount toAccount(const app::daemon::auth::authn::AuthNUserInfo& info);
// One listed organisation, an absent workspace list as an empty one.
model::AuthNOrganization toOrganization(const model::OrgItem& item);
// The organisation service's answer; all or nothing.
model::OrgListResponse decodeOrgList(const std::string& body);

void installDaemonAuthNApi(Routing& routing, std::shared_ptr<DaemonAuthNApiServer> api);

}  // namespace server

}  // namespace app::daemon::endpoints::authn

namespace app::daemon::endpoints::runtime::shared {
template <>
struct JsonCodec<app::daemon::endpoints::authn::model::MaskedToken> {
  static JsonTree encode(const Json&, const app::daemon::endpoints::authn::model::MaskedToken& token) { return token.value; }
  static app::daemon::endpoints::authn::model::MaskedToken decode(const Json& json, const JsonTree& tree) {
    return {json.fromTree<std::string>(tree)};
  }
};
}  // namespace app::daemon::endpoints::runtime::shared
