#pragma once
// The daemon's OAuth 2.0 and OpenID Connect client, a public client "velmorad" without a secret:
// the browser sign-in (authorization code with PKCE S256), token requests (code, refresh token and
// extension grants), revocation, and the checks of token answers and ID tokens. Every request goes
// through the HTTP client the caller passes; nothing is kept between calls.

#include "applib/http/http_client.h"
#include "applib/oauth/oauth.h"
#include "daemon/auth/oauth/tokens.h"
#include "kernel/runtime/fwd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::auth::oauth {

using app::daemon::network::HttpClient;
using app::oauth::OAuthAuthorizationServerMetadata;
using app::oauth::OAuthException;
using quill::runtime::Task;

inline constexpr std::string_view kClientId = "velmorad";

// The refusal of the token or revocation endpoint (a status outside 200 to 299). Only this kind
// tells that the endpoint itself refused; a refused metadata lookup is a plain OAuthException.
class TokenEndpointException : public OAuthException {
 public:
  using OAuthException::OAuthException;
};

// The receiver of the authorization server's redirect for one sign-in; closed on every way out.
class OAuthCallback {
 public:
  virtual ~OAuthCallback() = default;
  virtual std::string redirectUri() const = 0;
  // Opens the authorization URI in the browser and waits for the code.
  virtual Task<std::string> awaitCallback(std::string authorizationUri) = 0;
  virtual void close() = 0;
};
using CallbackFactory = std::function<Task<std::shared_ptr<OAuthCallback>>(std::string state)>;

using Parameters = std::vector<std::pair<std::string, std::string>>;

// An extension grant: "grant_type" and its parameters; it never carries "scope".
struct CustomGrant {
  std::string type;
  Parameters extraParameters;
  Parameters toParameters() const;
};

struct Grant {
  Parameters parameters;
  bool allowsScope = false;
  static Grant authorizationCode(const std::string& code, const std::string& redirectUri, const std::string& codeVerifier);
  static Grant refreshToken(const std::string& refreshToken);
  static Grant custom(const CustomGrant& grant);
};

struct PkceFuncs {
  // 32 random bytes in base64url without padding (43 characters).
  static std::string newRandomValue();
  static std::string codeChallenge(const std::string& codeVerifier);
};

struct ClientFuncs {
  // "openid", "offline_access", then the additional values not yet present.
  static std::vector<std::string> scope(const std::vector<std::string>& additional);
  static std::string authorizationUri(const std::string& authorizationEndpoint, const std::vector<std::string>& additional,
                                      const std::string& state, const std::string& codeVerifier, const std::string& redirectUri);

  static Task<OidcTokens> authorize(HttpClient& client, std::string issuer, std::vector<std::string> additional,
                                    CallbackFactory callbackFactory);
  static Task<OidcTokens> exchangeCode(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string code,
                                       std::string codeVerifier, std::string redirectUri);
  static Task<OidcTokens> refresh(HttpClient& client, std::string issuer, std::vector<std::string> additional,
                                  std::string refreshToken);
  static Task<OAuthTokenResponse> tokenRequest(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata,
                                               Grant grant, std::optional<std::vector<std::string>> scope);
  static Task<OAuthTokenResponse> tokenRequest(HttpClient& client, std::string issuer, std::string grantType,
                                               Parameters extraParameters, std::optional<std::vector<std::string>> scope);
  static Task<void> revokeAccessToken(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, const AccessToken& token);
  static Task<void> revokeRefreshToken(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string token);
  static Task<void> revokeTokenAt(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string token,
                                  std::string hint);
};

struct OAuthHttpFuncs {
  struct Answer {
    network::HttpResponse response;
    std::string body;
  };
  // "application/x-www-form-urlencoded; charset=UTF-8" of the parameters.
  static std::string formBody(const Parameters& parameters);
  // A status outside 200 to 299 fails with TokenEndpointException "Token request <method> <url> failed".
  static Task<Answer> sendAndCheck(HttpClient& client, network::HttpRequest request);
  static Task<Json> requestWithHttpClient(HttpClient& client, network::HttpRequest request);
  static Task<void> requestWithHttpClientNoResponseBody(HttpClient& client, network::HttpRequest request);
  static Json parseJson(const std::string& text);
};

struct JwtFuncs {
  static void validateIdTokenSigningAlgorithms(const OAuthAuthorizationServerMetadata& metadata);
  // The claims of a valid ID token; the key set is fetched through the client for every call.
  static Task<Json> validateIdToken(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string idToken);
};

struct OidcFuncs {
  static Task<OidcTokens> oidcTokens(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata,
                                     OAuthTokenResponse response);
};

}  // namespace app::daemon::auth::oauth
