#include "applib/oauth/oauth.h"

#include <curl/curl.h>

#include "applib/json/json_fields.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/scope.h"

namespace app::oauth {
namespace fields = app::libraries::ex::serialization::json;

namespace {

std::string fullMessage(const std::string& message, const std::optional<int32_t>& code,
                        const std::optional<std::string>& body) {
  if (!code) return message;
  return message + " " + std::to_string(*code) + " " + body.value_or("<no body>");
}

class UrlHandle {
 public:
  explicit UrlHandle(const std::string& text) : handle_(curl_url()) {
    if (!handle_ || curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      curl_url_cleanup(handle_);
      throw quill::util::IllegalArgumentException("Invalid URL: '" + text + "'");
    }
  }
  UrlHandle(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle_); }

  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle_, part, &text, 0) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
  void setPath(const std::string& path) {
    if (curl_url_set(handle_, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
      throw quill::util::IllegalArgumentException("Invalid URL path: '" + path + "'");
    }
  }

 private:
  CURLU* handle_;
};

}  // namespace

OAuthException::OAuthException(const std::string& message, std::exception_ptr cause,
                               std::optional<int32_t> httpResponseCode, std::optional<std::string> httpResponseBody)
    : Error(fullMessage(message, httpResponseCode, httpResponseBody), std::move(cause)),
      httpResponseCode_(httpResponseCode),
      httpResponseBody_(std::move(httpResponseBody)) {}

std::string OAuthAuthorizationServerMetadata::issuer() const { return fields::string(json_, "issuer"); }
std::string OAuthAuthorizationServerMetadata::authorizationEndpoint() const {
  return fields::string(json_, "authorization_endpoint");
}
std::string OAuthAuthorizationServerMetadata::tokenEndpoint() const { return fields::string(json_, "token_endpoint"); }
std::string OAuthAuthorizationServerMetadata::jwksUri() const { return fields::string(json_, "jwks_uri"); }
std::optional<std::string> OAuthAuthorizationServerMetadata::revocationEndpoint() const {
  return fields::stringOrNull(json_, "revocation_endpoint");
}
std::vector<std::string> OAuthAuthorizationServerMetadata::idTokenSigningAlgValuesSupported() const {
  return fields::list<std::string>(json_, "id_token_signing_alg_values_supported",
                                   [](const Json& element) { return std::optional(fields::stringValue(element)); });
}

std::string wellKnownUrl(const std::string& issuerUrl, const std::string& wellKnownName) {
  UrlHandle url(issuerUrl);
  std::string path = url.get(CURLUPART_PATH);
  // Segments as they stand in the URL (already percent-encoded); an empty first and last segment
  // (the leading and a trailing slash) are left out, empty ones in between stay.
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.ends_with('/')) path.pop_back();
  std::string inserted = "/.well-known/" + wellKnownName;
  if (!path.empty()) inserted += "/" + path;
  url.setPath(inserted);
  return url.get(CURLUPART_URL);
}

quill::runtime::Task<Json> getWellKnown(daemon::network::HttpClient& client, std::string issuerUrl,
                                        std::string wellKnownName) {
  const std::string url = wellKnownUrl(issuerUrl, wellKnownName);
  daemon::network::HttpRequest request;
  request.url = url;
  const auto response = co_await client.send(std::move(request));
  if (response.status != 200) {
    throw OAuthException("Well known request GET " + url + " failed", nullptr, response.status, response.text());
  }
  Json document;
  try {
    document = Json::parse(response.text());
  } catch (const Json::parse_error& e) {
    throw fields::SerializationException(std::string("Invalid JSON from ") + url + ": " + e.what(),
                                         std::current_exception());
  }
  if (!document.is_object()) {
    throw fields::SerializationException("Expected a JSON object from " + url + ", got " + document.dump());
  }
  co_return document;
}

namespace {

// Fetches one document into `document`; the failure, when there is one, after checking that the task
// is still active (a cancellation, of the task or of the fetch, is raised and never handed back).
quill::runtime::Task<std::exception_ptr> tryGetWellKnown(daemon::network::HttpClient& client, const std::string& issuer,
                                                         const std::string& wellKnownName, Json& document) {
  std::exception_ptr failure;
  try {
    document = co_await getWellKnown(client, issuer, wellKnownName);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await quill::runtime::EnsureActive();
    if (quill::runtime::IsCancellation(failure)) std::rethrow_exception(failure);
  }
  co_return failure;
}

}  // namespace

quill::runtime::Task<OAuthAuthorizationServerMetadata> oAuthAuthorizationServerMetadata(
    daemon::network::HttpClient& client, std::string issuer) {
  (void)wellKnownUrl(issuer, "oauth-authorization-server");  // a text that is not a URL fails here
  Json document;
  if (auto first = co_await tryGetWellKnown(client, issuer, "oauth-authorization-server", document)) {
    if (auto second = co_await tryGetWellKnown(client, issuer, "openid-configuration", document)) {
      try {
        std::rethrow_exception(first);
      } catch (OAuthException& oauthFailure) {
        oauthFailure.addSuppressed(second);
        throw;
      }
    }
  }
  OAuthAuthorizationServerMetadata metadata(std::move(document));
  const std::string found = metadata.issuer();
  if (found != issuer) {
    throw OAuthException("Issuer mismatch. Expected '" + issuer + "', got '" + found + "'");
  }
  co_return metadata;
}

}  // namespace app::oauth
