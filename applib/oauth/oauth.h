#pragma once
// The authorization server's well-known metadata (OAuth 2.0 Authorization Server Metadata, with
// OpenID Connect Discovery as the fallback), checked against the expected issuer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "applib/http/http_client.h"
#include "kernel/base/errors.h"
#include "kernel/base/suppressed_failures.h"
#include "kernel/runtime/fwd.h"

namespace app::oauth {

using Json = nlohmann::ordered_json;

class OAuthException : public quill::util::Error, public quill::util::SuppressedFailures {
 public:
  // The message is the given one, followed, when there is a code, by " <code> <body or '<no body>'>".
  OAuthException(const std::string& message, std::exception_ptr cause = nullptr,
                 std::optional<int32_t> httpResponseCode = std::nullopt,
                 std::optional<std::string> httpResponseBody = std::nullopt);

  const std::optional<int32_t>& httpResponseCode() const { return httpResponseCode_; }
  const std::optional<std::string>& httpResponseBody() const { return httpResponseBody_; }

 private:
  std::optional<int32_t> httpResponseCode_;
  std::optional<std::string> httpResponseBody_;
};

// A read-only view of the document as received; members are read on each access.
class OAuthAuthorizationServerMetadata {
 public:
  explicit OAuthAuthorizationServerMetadata(Json json) : json_(std::move(json)) {}

  const Json& json() const { return json_; }
  std::string issuer() const;
  std::string authorizationEndpoint() const;
  std::string tokenEndpoint() const;
  std::string jwksUri() const;
  std::optional<std::string> revocationEndpoint() const;
  std::vector<std::string> idTokenSigningAlgValuesSupported() const;
  // The document's compact JSON text.
  std::string toString() const { return json_.dump(); }

 private:
  Json json_;
};

// ".well-known/<name>" inserted between the host and the issuer's path; everything else kept.
// Fails with IllegalArgumentException for a text that is not a URL.
std::string wellKnownUrl(const std::string& issuerUrl, const std::string& wellKnownName);

// GET of the document; any status but 200 fails with OAuthException "Well known request GET <url>
// failed" carrying the status and body.
quill::runtime::Task<Json> getWellKnown(daemon::network::HttpClient& client, std::string issuerUrl,
                                        std::string wellKnownName);

// "oauth-authorization-server" first, "openid-configuration" when that fails in any way; the first
// failure (with the second suppressed on it) when both fail; cancellation always wins.
quill::runtime::Task<OAuthAuthorizationServerMetadata> oAuthAuthorizationServerMetadata(
    daemon::network::HttpClient& client, std::string issuer);

}  // namespace app::oauth
