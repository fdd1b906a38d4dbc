/*
 * Runs the client side of OAuth and OpenID Connect: browser login with PKCE, refresh, custom
 * grants and revocation. The issuer-based calls first load the server's metadata, then post a form
 * to the token endpoint. Login and refresh both end in OidcFuncs::oidcTokens, which returns tokens
 * only after the ID token's signature, claims and access-token hash have been checked. The
 * issuer-based calls and revocation run inside guarded, so their callers mostly see OAuthException
 * or a cancellation.
 */
#include "daemon/auth/oauth/client.h"

#include "applib/json/json_fields.h"
#include "daemon/auth/oauth/ext.h"
#include "daemon/auth/oauth/jose.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/runtime.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace app::daemon::auth::oauth {

namespace fields = app::libraries::ex::serialization::json;
namespace rt = quill::runtime;
using app::oauth::oAuthAuthorizationServerMetadata;

namespace {

constexpr const char* kFormContentType = "application/x-www-form-urlencoded; charset=UTF-8";

// Percent-encodes all but letters, digits and "-._~", so a space becomes %20 rather than "+". The
// buffer belongs to libcurl, so it is copied and then handed back through curl_free.
std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// An OAuthException passes unchanged; another failure becomes OAuthException(message, failure), unless
// the calling task has been cancelled, whose cancellation wins.
template <class T, class F>
Task<T> guarded(std::string message, F body) {
  std::exception_ptr failure;
  try {
    co_return co_await body();
  } catch (const OAuthException&) {
    throw;
  } catch (...) {
    // Saved for use after the handler, because the cancellation check below needs co_await, which
    // a catch block does not permit.
    failure = std::current_exception();
  }
  co_await rt::EnsureActive();
  throw OAuthException(message, failure);
}

}  // namespace

// Puts grant_type first and appends the extras as they are; a repeated name is sent twice, not
// merged.
Parameters CustomGrant::toParameters() const {
  Parameters out{{"grant_type", type}};
  out.insert(out.end(), extraParameters.begin(), extraParameters.end());
  return out;
}

// The false keeps tokenRequest from adding a scope, which was already settled in the authorization
// request.
Grant Grant::authorizationCode(const std::string& code, const std::string& redirectUri, const std::string& codeVerifier) {
  return Grant{{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirectUri}, {"code_verifier", codeVerifier}},
               false};
}

// The true lets tokenRequest append the scope values that refresh passes along.
Grant Grant::refreshToken(const std::string& refreshToken) {
  return Grant{{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, true};
}

Grant Grant::custom(const CustomGrant& grant) { return Grant{grant.toParameters(), false}; }

// Serves for both the state and the PKCE verifier. 32 bytes give 256 random bits, which take 43
// Base64 characters without padding, the shortest verifier PKCE accepts.
std::string PkceFuncs::newRandomValue() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success; otherwise the buffer must not be used, so the login
  // stops here.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw quill::util::IllegalStateException("No secure random bytes");
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Hashes the verifier's text, not the bytes it was encoded from, because the server repeats the
// same calculation on the code_verifier it receives with the code.
std::string PkceFuncs::codeChallenge(const std::string& codeVerifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(codeVerifier.data()), codeVerifier.size(), digest);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Keeps the order and drops repeats: additional values {"org-service", "openid"} give openid,
// offline_access, org-service. offline_access asks for the refresh token that oidcTokens later
// requires.
std::vector<std::string> ClientFuncs::scope(const std::vector<std::string>& additional) {
  std::vector<std::string> values{"openid", "offline_access"};
  for (const auto& value : additional) {
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  return values;
}

// Used for POST bodies and for the authorization query alike. A scope of "openid offline_access"
// becomes scope=openid%20offline_access, and no parameters give an empty string.
std::string OAuthHttpFuncs::formBody(const Parameters& parameters) {
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

// Only the hash of the verifier goes into the browser's address; the verifier itself is sent later
// in exchangeCode. The prompt value asks the server to authenticate the user again even if a
// browser session exists.
std::string ClientFuncs::authorizationUri(const std::string& authorizationEndpoint, const std::vector<std::string>& additional,
                                          const std::string& state, const std::string& codeVerifier, const std::string& redirectUri) {
  const Parameters query{{"response_type", "code"},
                         {"client_id", std::string(kClientId)},
                         {"redirect_uri", redirectUri},
                         {"scope", fmt::format("{}", fmt::join(scope(additional), " "))},
                         {"state", state},
                         {"code_challenge", PkceFuncs::codeChallenge(codeVerifier)},
                         {"code_challenge_method", "S256"},
                         {"prompt", "login"}};
  // The endpoint may already carry a query: one ending in "?a=b" is continued with "&", since a
  // second "?" would not start a new parameter.
  const char separator = authorizationEndpoint.find('?') == std::string::npos ? '?' : '&';
  return authorizationEndpoint + separator + OAuthHttpFuncs::formBody(query);
}

Task<OAuthHttpFuncs::Answer> OAuthHttpFuncs::sendAndCheck(HttpClient& client, network::HttpRequest request) {
  // Method and URL are copied first because the request is moved into send, and the error message
  // still needs them.
  const std::string method = request.method;
  const std::string url = request.url;
  network::HttpResponse response = co_await client.send(std::move(request));
  std::string body = response.text();
  // Anything outside 200 to 299 fails, including a redirect such as 302 that reaches this point.
  // Status and body travel in the exception so that callers can tell the causes apart.
  if (response.status < 200 || response.status > 299) {
    throw TokenEndpointException("Token request " + method + " " + url + " failed", nullptr, response.status, body);
  }
  co_return Answer{std::move(response), std::move(body)};
}

// Turns parser errors into SerializationException and also rejects valid JSON that is not an
// object, such as [] or null, so callers can look up members directly.
Json OAuthHttpFuncs::parseJson(const std::string& text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::exception& e) {
    throw fields::SerializationException(std::string("Invalid JSON: ") + e.what());
  }
  if (!parsed.is_object()) throw fields::SerializationException("Expected a JSON object, got " + parsed.dump());
  return parsed;
}

Task<Json> OAuthHttpFuncs::requestWithHttpClient(HttpClient& client, network::HttpRequest request) {
  const Answer answer = co_await sendAndCheck(client, std::move(request));
  co_return parseJson(answer.body);
}

// Checks the status but leaves the body unparsed, because a revocation answer may well be empty.
Task<void> OAuthHttpFuncs::requestWithHttpClientNoResponseBody(HttpClient& client, network::HttpRequest request) {
  co_await sendAndCheck(client, std::move(request));
}

namespace {

network::HttpRequest formPost(const std::string& url, const Parameters& parameters) {
  network::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", kFormContentType);
  request.body = OAuthHttpFuncs::formBody(parameters);
  return request;
}

}  // namespace

// Shared by every grant; it neither wraps errors nor checks the token type, which is left to the
// callers.
Task<OAuthTokenResponse> ClientFuncs::tokenRequest(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, Grant grant,
                                                   std::optional<std::vector<std::string>> scopeValues) {
  const std::string endpoint = metadata.tokenEndpoint();
  oauthLog()->debug("Using token endpoint '" + endpoint + "'");
  Parameters parameters = grant.parameters;
  // Scope is sent only if the grant allows it and there is a value to send; an empty list is
  // treated like none, so no blank scope parameter goes out.
  if (grant.allowsScope && scopeValues && !scopeValues->empty()) {
    parameters.emplace_back("scope", fmt::format("{}", fmt::join(*scopeValues, " ")));
  }
  // The client names itself by client_id in the form; no client secret is added.
  parameters.emplace_back("client_id", std::string(kClientId));
  Json json = co_await OAuthHttpFuncs::requestWithHttpClient(client, formPost(endpoint, parameters));
  co_return OAuthTokenResponse{std::move(json)};
}

// The redirect URI and verifier must be the very ones used to build the authorization URI, or the
// server will refuse the code.
Task<OidcTokens> ClientFuncs::exchangeCode(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string code,
                                           std::string codeVerifier, std::string redirectUri) {
  OAuthTokenResponse answer =
      co_await tokenRequest(client, metadata, Grant::authorizationCode(code, redirectUri, codeVerifier), std::nullopt);
  co_return co_await OidcFuncs::oidcTokens(client, metadata, std::move(answer));
}

// The order matters: the state is needed to create the callback, the callback supplies the
// redirect URI, and both go into the address the user opens. The code that comes back is exchanged
// with the same verifier and redirect URI.
Task<OidcTokens> ClientFuncs::authorize(HttpClient& client, std::string issuer, std::vector<std::string> additional,
                                        CallbackFactory callbackFactory) {
  oauthLog()->debug("Starting login at '" + issuer + "'");
  co_return co_await guarded<OidcTokens>("Failed to perform login at '" + issuer + "'", [&]() -> Task<OidcTokens> {
    const OAuthAuthorizationServerMetadata metadata = co_await oAuthAuthorizationServerMetadata(client, issuer);
    const std::string endpoint = metadata.authorizationEndpoint();
    oauthLog()->debug("Using auth endpoint '" + endpoint + "'");
    // Separate from the verifier below, because the state is visible in the redirect while the
    // verifier must stay with this client until the exchange.
    const std::string state = PkceFuncs::newRandomValue();
    const std::shared_ptr<OAuthCallback> callback = co_await callbackFactory(state);
    std::optional<OidcTokens> tokens;
    std::exception_ptr failure;
    try {
      const std::string redirectUri = callback->redirectUri();
      oauthLog()->debug("Using redirect URI '" + redirectUri + "'");
      const std::string codeVerifier = PkceFuncs::newRandomValue();
      const std::string uri = authorizationUri(endpoint, additional, state, codeVerifier, redirectUri);
      oauthLog()->debug("Waiting for callback with state '" + state + "'");
      const std::string code = co_await callback->awaitCallback(uri);
      oauthLog()->debug("Received authorization code, exchanging for tokens...");
      tokens = co_await exchangeCode(client, metadata, code, codeVerifier, redirectUri);
    } catch (...) {
      // Held so that the callback can be closed before the failure is passed on.
      failure = std::current_exception();
    }
    if (failure) {
      // A throw from close() is caught here so that the login failure remains the one rethrown
      // below.
      try {
        callback->close();
      } catch (...) {
        try {
          std::rethrow_exception(failure);
        } catch (OAuthException& first) {
          first.addSuppressed(std::current_exception());
        } catch (...) {
        }
      }
      std::rethrow_exception(failure);
    }
    callback->close();
    co_return std::move(*tokens);
  });
}

// The answer passes the same checks as a login, so it has to contain a new ID token and a refresh
// token as well as the access token.
Task<OidcTokens> ClientFuncs::refresh(HttpClient& client, std::string issuer, std::vector<std::string> additional,
                                      std::string refreshToken) {
  oauthLog()->debug("Refreshing token at '" + issuer + "'");
  co_return co_await guarded<OidcTokens>("Failed to refresh token at '" + issuer + "'", [&]() -> Task<OidcTokens> {
    const OAuthAuthorizationServerMetadata metadata = co_await oAuthAuthorizationServerMetadata(client, issuer);
    OAuthTokenResponse answer = co_await tokenRequest(client, metadata, Grant::refreshToken(refreshToken), scope(additional));
    co_return co_await OidcFuncs::oidcTokens(client, metadata, std::move(answer));
  });
}

// Takes an issuer and a grant type by name, and returns the server's answer with only its bearer
// type checked. No ID token is expected or validated on this path.
Task<OAuthTokenResponse> ClientFuncs::tokenRequest(HttpClient& client, std::string issuer, std::string grantType,
                                                   Parameters extraParameters, std::optional<std::vector<std::string>> scopeValues) {
  oauthLog()->debug("Requesting '" + issuer + "' for '" + grantType + "'");
  co_return co_await guarded<OAuthTokenResponse>("Failed to perform token request at '" + issuer + "'", [&]() -> Task<OAuthTokenResponse> {
    const OAuthAuthorizationServerMetadata metadata = co_await oAuthAuthorizationServerMetadata(client, issuer);
    const CustomGrant grant{grantType, extraParameters};
    OAuthTokenResponse answer = co_await tokenRequest(client, metadata, Grant::custom(grant), scopeValues);
    ExpiryFuncs::checkBearerToken(answer);
    co_return answer;
  });
}

Task<void> ClientFuncs::revokeAccessToken(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, const AccessToken& token) {
  co_await revokeTokenAt(client, metadata, token.value, "access_token");
}

Task<void> ClientFuncs::revokeRefreshToken(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string token) {
  co_await revokeTokenAt(client, metadata, std::move(token), "refresh_token");
}

// Common path for both token kinds; the hint tells the server which kind to look for first, and it
// also names the token in the log and in errors.
Task<void> ClientFuncs::revokeTokenAt(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string token,
                                      std::string hint) {
  const std::string issuer = metadata.issuer();
  oauthLog()->debug("Revoking '" + hint + "' at '" + issuer + "'");
  co_await guarded<bool>("Failed to revoke '" + hint + "' at '" + issuer + "'", [&]() -> Task<bool> {
    const std::optional<std::string> endpoint = metadata.revocationEndpoint();
    // Already an OAuthException, so guarded lets it through with this message instead of wrapping
    // it.
    if (!endpoint) throw OAuthException("Discovery doc has no 'revocation_endpoint' for issuer '" + issuer + "'");
    const Parameters parameters{{"token", token}, {"token_type_hint", hint}, {"client_id", std::string(kClientId)}};
    co_await OAuthHttpFuncs::requestWithHttpClientNoResponseBody(client, formPost(*endpoint, parameters));
    // The value carries no meaning and is discarded; it only gives guarded a result type.
    co_return true;
  });
}

// Looks at what the server advertises, not at a token. One match is enough: {"RS384", "ES256"}
// passes, while {"HS256"} or an empty list throws and names both lists.
void JwtFuncs::validateIdTokenSigningAlgorithms(const OAuthAuthorizationServerMetadata& metadata) {
  const std::vector<std::string> offered = metadata.idTokenSigningAlgValuesSupported();
  const std::vector<std::string> expected{"RS256", "ES256"};
  for (const auto& algorithm : expected) {
    if (std::find(offered.begin(), offered.end(), algorithm) != offered.end()) return;
  }
  throw OAuthException("Unsupported 'id_token_signing_alg_values_supported'. Expected one of '" +
                       fmt::format("{}", fmt::join(expected, ", ")) + "', got '" + fmt::format("{}", fmt::join(offered, ", ")) + "'");
}

Task<Json> JwtFuncs::validateIdToken(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, std::string idToken) {
  // Done first because it needs only the metadata, so an unsuitable server is turned down before
  // the key set is fetched.
  validateIdTokenSigningAlgorithms(metadata);
  network::HttpRequest keySetRequest;
  keySetRequest.url = metadata.jwksUri();
  const std::string issuer = metadata.issuer();
  std::string keySetText;
  std::exception_ptr fetchFailure;
  try {
    keySetText = (co_await client.send(std::move(keySetRequest))).text();
  } catch (...) {
    // Kept for later, because the check for cancellation has to be awaited outside the handler.
    fetchFailure = std::current_exception();
  }
  if (fetchFailure) {
    co_await rt::EnsureActive();
    // A cancellation is passed on as it is; wrapped in BadJoseException it would look like a login
    // error.
    if (rt::IsCancellation(fetchFailure)) std::rethrow_exception(fetchFailure);
    std::string reason;
    try {
      // Thrown again only to read its message, which an exception_ptr does not expose.
      std::rethrow_exception(fetchFailure);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    throw BadJoseException("Couldn't retrieve remote JWK set: " + reason, fetchFailure);
  }
  const std::vector<Jwk> keys = parseJwkSet(keySetText);
  const Jwt jwt = parseJwt(idToken);
  // The signature is checked before the claims, so issuer, audience and times are judged only on
  // content signed with one of the server's keys.
  JoseFuncs::verifySignature(jwt, keys);
  try {
    const auto now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(OAuthClockFuncs::now());
    // The expected issuer comes from the metadata and the expected audience is this client's id,
    // so a token issued for another client is rejected.
    JoseFuncs::verifyClaims(jwt.claims, issuer, std::string(kClientId), now);
  } catch (const BadJwtException& e) {
    const std::string reason = e.what();
    // Compares the exact message text, so rewording it where it is thrown would send this case to
    // the general error below.
    if (reason == "JWT issue time ahead of current time") {
      throw OAuthException(
          "Login failed because the system clock is ahead of the server time. Please synchronize your system clock and try again.",
          std::current_exception());
    }
    throw OAuthException("ID token validation failed: " + reason, std::current_exception());
  }
  co_return jwt.claims;
}

// Turns a raw token answer into a checked token set. The access token, lifetime, refresh token and
// ID token are all read before the key set is fetched, so an incomplete answer fails without
// another request.
Task<OidcTokens> OidcFuncs::oidcTokens(HttpClient& client, const OAuthAuthorizationServerMetadata& metadata, OAuthTokenResponse response) {
  ExpiryFuncs::checkBearerToken(response);
  const Json& json = response.json;
  const std::string accessToken = fields::string(json, "access_token");
  const int64_t expiresInSeconds = fields::longMember(json, "expires_in");
  // expires_in is a length of time, not a date, so it is converted now, before fetching the keys
  // adds a delay that would make the token seem to live longer.
  const Instant expiresAt = ExpiryFuncs::expiresAt(std::chrono::seconds(expiresInSeconds));
  const std::string refreshToken = fields::string(json, "refresh_token");
  const std::string idTokenText = fields::string(json, "id_token");
  const Jwt jwt = parseJwt(idTokenText);
  // Parsed here to reject an ID token that is not in signed form before any key is fetched; the
  // header is also needed for the hash check below.
  if (jwt.kind != Jwt::Kind::Signed) {
    throw OAuthException("Unsupported ID JWT. Expected: signed, got '" + jwt.kindName() + "'");
  }
  Json claims = co_await JwtFuncs::validateIdToken(client, metadata, idTokenText);
  // Ties the access token to the ID token: at_hash is the left half of the token's hash under the
  // ID token's algorithm, so 128 bits of SHA-256 for RS256. It runs after validation because the
  // claim means nothing until the signature has been verified.
  JoseFuncs::validateAccessTokenHash(accessToken, jwt.algorithm(), fields::stringOrNull(claims, "at_hash"));
  co_return OidcTokens{makeAccessToken(accessToken, expiresAt), refreshToken, std::move(claims), idTokenText};
}

}  // namespace app::daemon::auth::oauth
