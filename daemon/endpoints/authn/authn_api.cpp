#include "daemon/endpoints/authn/authn_api.h"

#include "daemon/auth/authn/log.h"
#include "daemon/auth/oauth/ext.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"

namespace app::daemon::endpoints::authn {

namespace model {
namespace {
template <class Builder>
auto built(const std::function<void(Builder&)>& block) {
  Builder builder;
  block(builder);
  return builder.build();
}
}  // namespace

AuthNAccount AuthNAccountFuncs::AuthNAccount(const std::function<void(AuthNAccountBuilder&)>& block) { return built(block); }
AuthNOrganization AuthNOrganizationFuncs::AuthNOrganization(const std::function<void(AuthNOrganizationBuilder&)>& block) {
  return built(block);
}
AuthNWorkspace AuthNWorkspaceFuncs::AuthNWorkspace(const std::function<void(AuthNWorkspaceBuilder&)>& block) { return built(block); }
AuthNTokenResponse AuthNTokenResponseFuncs::AuthNTokenResponse(const std::function<void(AuthNTokenResponseBuilder&)>& block) {
  return built(block);
}
}  // namespace model

namespace server {

using app::daemon::auth::authn::AccountFuncs;
using app::daemon::auth::authn::AuthnFuncs;
using app::daemon::auth::authn::AuthNUser;
using app::daemon::auth::authn::AuthNUserPtr;
using app::daemon::auth::oauth::AccessTokenPtr;
using app::daemon::auth::oauth::ExpiryFuncs;
using app::daemon::auth::oauth::OidcTokens;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
namespace http = boost::beast::http;
namespace shared = app::daemon::endpoints::runtime::shared;

namespace {

// A bare 200: no body, no content type.
void respondOk(Call& call) { call.respondStatus(http::status::ok); }

std::optional<model::AuthNTokenResponse> toResponse(const std::optional<AccessTokenPtr>& token) {
  if (!token) return std::nullopt;
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(ExpiryFuncs::expiresIn((*token)->expiresAt));
  return model::AuthNTokenResponseFuncs::AuthNTokenResponse([&](model::AuthNTokenResponseBuilder& b) {
    b.accessToken = (*token)->value;
    b.expiresIn = remaining.count();
  });
}

template <class T>
void respondOptional(Call& call, const std::optional<T>& value) {
  if (value) {
    JsonFuncs::respondJson(call, http::status::ok, *value);
  } else {
    call.respondNoContent();
  }
}

const shared::Json& orgListJson() {
  static const shared::Json json(shared::JsonConfiguration{.encodeDefaults = true, .explicitNulls = false, .ignoreUnknownKeys = true});
  return json;
}

}  // namespace

model::AuthNAccount toAccount(const app::daemon::auth::authn::AuthNUserInfo& info) {
  return model::AuthNAccountFuncs::AuthNAccount([&](model::AuthNAccountBuilder& b) {
    b.id = info.userId();
    b.name = info.name();
    b.email = info.email();
    b.linkedEmails = info.linkedEmails();
    b.picture = info.picture();
  });
}

model::AuthNOrganization toOrganization(const model::OrgItem& item) {
  std::vector<model::AuthNWorkspace> workspaces;
  for (const auto& workspace : item.workspaces.value_or(std::vector<model::WorkspaceItem>())) {
    workspaces.push_back(model::AuthNWorkspaceFuncs::AuthNWorkspace([&](model::AuthNWorkspaceBuilder& b) {
      b.id = workspace.id;
      b.name = workspace.name;
    }));
  }
  return model::AuthNOrganizationFuncs::AuthNOrganization([&](model::AuthNOrganizationBuilder& b) {
    b.id = item.id;
    b.name = item.name;
    b.workspaces = std::move(workspaces);
  });
}

model::OrgListResponse decodeOrgList(const std::string& body) { return orgListJson().decode<model::OrgListResponse>(body); }

Task<std::optional<model::AuthNTokenResponse>> DaemonAuthNApiServerImpl::globalToken(model::AuthNGlobalTokenRequest request) {
  const auto token = co_await AccountFuncs::requestGlobalUserToken(request.audience, request.scope.value_or(std::vector<std::string>()));
  co_return toResponse(token);
}

Task<std::optional<model::AuthNTokenResponse>> DaemonAuthNApiServerImpl::token(model::AuthNTokenRequest request) {
  const auto token = co_await AccountFuncs::requestOrgUserToken(request.organizationId, request.workspaceId, request.audience,
                                                                request.scope.value_or(std::vector<std::string>()));
  co_return toResponse(token);
}

Task<model::AuthNAccount> DaemonAuthNApiServerImpl::login(bool force) {
  const auto info = co_await authNUserHandler_->login(force);
  co_return toAccount(info);
}

Task<void> DaemonAuthNApiServerImpl::logout() { co_await AccountFuncs::logout(*httpClient_); }

Task<std::optional<model::AuthNAccount>> DaemonAuthNApiServerImpl::session() {
  const auto info = co_await AuthnFuncs::currentUserInfo();
  if (!info) co_return std::nullopt;
  co_return toAccount(*info);
}

Task<std::optional<std::vector<model::AuthNOrganization>>> DaemonAuthNApiServerImpl::organizations() {
  using Organizations = std::vector<model::AuthNOrganization>;
  auto& provider = *httpClient_;
  std::function<Task<std::optional<Organizations>>(AuthNUserPtr, OidcTokens)> block =
      [&provider](AuthNUserPtr user, OidcTokens tokens) -> Task<std::optional<Organizations>> {
    const std::unique_ptr<app::daemon::network::HttpClient> client = provider.httpClient();
    std::exception_ptr failure;
    Organizations organizations;
    try {
      const auto config = user->skerryConfig();
      const auto environment = co_await config->resolveEnvironment(*client);
      const auto metadata = co_await app::oauth::oAuthAuthorizationServerMetadata(*client, environment.issuer);
      app::daemon::network::HttpRequest get;
      get.url = app::daemon::auth::authn::getListOrganizationsEndpoint(metadata);
      get.headers.emplace_back("Authorization", "Bearer " + tokens.accessToken->value);
      const auto answer = co_await client->send(std::move(get));
      for (const auto& item : decodeOrgList(answer.text()).items) {
        organizations.push_back(toOrganization(item));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    client->close();
    if (failure) std::rethrow_exception(failure);
    co_return organizations;
  };
  co_return co_await AuthNUser::withLoggedInUser<Organizations>(block);
}

void installDaemonAuthNApi(Routing& routing, std::shared_ptr<DaemonAuthNApiServer> api) {
  routing.route(http::verb::post, "/accounts/authn/token/global", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::AuthNGlobalTokenRequest>(call);
    respondOptional(call, co_await api->globalToken(std::move(request)));
  });
  routing.route(http::verb::post, "/accounts/authn/login", [api](Call& call) -> Task<void> {
    // Only the exact text "true" forces a new sign-in.
    std::optional<std::string> force;
    for (const auto& [name, value] : call.parameters()) {
      if (name == "force") {
        force = value;
        break;
      }
    }
    const auto account = co_await api->login(force == "true");
    JsonFuncs::respondJson(call, http::status::ok, account);
  });
  routing.route(http::verb::post, "/accounts/authn/logout", [api](Call& call) -> Task<void> {
    co_await api->logout();
    respondOk(call);
  });
  routing.route(http::verb::get, "/accounts/authn/organizations", [api](Call& call) -> Task<void> {
    respondOptional(call, co_await api->organizations());
  });
  routing.route(http::verb::get, "/accounts/authn/session", [api](Call& call) -> Task<void> {
    respondOptional(call, co_await api->session());
  });
  routing.route(http::verb::post, "/accounts/authn/token", [api](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::AuthNTokenRequest>(call);
    respondOptional(call, co_await api->token(std::move(request)));
  });
}

}  // namespace server

}  // namespace app::daemon::endpoints::authn
