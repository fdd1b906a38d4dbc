#include "daemon/auth/skerry/skerry.h"

#include "daemon/entities/domain/environments.h"
#include "daemon/entities/keychain/secrets_sync.h"
#include "kernel/runtime/errors.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/util/serialization.h"
#include "kernel/tendrildb/entity_access.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace app::daemon::auth::skerry {

namespace rt = quill::runtime;
using quill::kernel::ChangeFuncs;
using quill::util::IllegalArgumentException;
using quill::util::IllegalStateException;
using Json = nlohmann::ordered_json;

// ---- entities

const SkerryBaseUrl::Type& SkerryBaseUrl::type() {
  static const auto* type = new Type("skerry-base-url", "SkerryBaseUrl", quill::util::serialization::StringSerializer());
  return *type;
}

std::shared_ptr<const SkerryBaseUrl> SkerryBaseUrl::create(const ChangeScope& scope, const std::string& baseUrl) {
  return type().new_(scope, app::environments::daemonStorageKey(), "SKERRY", "baseUrl", baseUrl);
}

namespace {

class EnvironmentValue final : public tendrildb::ValueObject {
 public:
  explicit EnvironmentValue(SkerryEnvironment environment)
      : environment(std::make_shared<const SkerryEnvironment>(std::move(environment))) {}
  SkerryEnvironmentPtr environment;
  bool Equals(const ValueObject& other) const override {
    const auto* that = dynamic_cast<const EnvironmentValue*>(&other);
    return that && *that->environment == *environment;
  }
  int32_t Hash() const override { return static_cast<int32_t>(std::hash<std::string>()(environment->text())); }
  std::string Text() const override { return environment->text(); }
};

}  // namespace

std::string SkerryEnvironment::text() const {
  std::string shown = "{";
  for (size_t i = 0; i < services.size(); ++i) {
    if (i) shown += ", ";
    shown += services[i].first + "=SkerryServiceInfo(baseUrl=" + services[i].second.baseUrl + ")";
  }
  return "SkerryEnvironment(baseUrl=" + baseUrl + ", issuer=" + issuer + ", services=" + shown + "})";
}

class SkerryConfig::Type final : public quill::kernel::DurableEntityType {
 public:
  Type()
      : DurableEntityType("skerry-config", "", tendrildb::ReifyAs<SkerryConfig>()),
        baseUrl(requiredRef<SkerryBaseUrl>("baseUrl", {tendrildb::RefFlags::CASCADE_DELETE_BY, tendrildb::RefFlags::UNIQUE})),
        environment(optionalTransient<std::shared_ptr<const EnvironmentValue>>("environment")) {}
  const tendrildb::RequiredAttr<std::shared_ptr<const SkerryBaseUrl>>& baseUrl;
  const tendrildb::OptionalAttr<std::shared_ptr<const EnvironmentValue>>& environment;
};

const SkerryConfig::Type& SkerryConfig::type() {
  static const auto* type = new Type();
  return *type;
}

bool SkerryConfig::Equals(const tendrildb::ValueObject& other) const {
  const auto* that = dynamic_cast<const SkerryConfig*>(&other);
  return that && that->eid_ == eid_;
}

SkerryConfigPtr SkerryConfig::current() { return std::static_pointer_cast<const SkerryConfig>(type().singleOrNull()); }

SkerryConfigPtr SkerryConfig::getOrCreate(const ChangeScope& scope) {
  if (auto found = current()) return found;
  return create(scope, std::string(kDefaultBaseUrl));
}

SkerryConfigPtr SkerryConfig::create(const ChangeScope& scope, const std::string& baseUrl) {
  const auto created = type().new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
    b.set(type().baseUrl, SkerryBaseUrl::create(scope, baseUrl));
  });
  return std::static_pointer_cast<const SkerryConfig>(created);
}

std::shared_ptr<const SkerryBaseUrl> SkerryConfig::baseUrl() const { return type().baseUrl.getValue(*this); }

SkerryEnvironmentPtr SkerryConfig::environmentOrNull() const {
  const auto value = type().environment.getValue(*this);
  return value ? (*value)->environment : nullptr;
}

Task<std::optional<std::string>> SkerryConfig::baseUrlValue() const {
  co_return co_await app::keychain::SecretsFuncs::awaitSecretOrDelete<std::string>(baseUrl());
}

void SkerryConfig::setEnvironment(const ChangeScope& scope, const SkerryEnvironment& environment) const {
  tendrildb::ChangeScopeFuncs::set(scope, *this, type().environment,
                                   std::optional<std::shared_ptr<const EnvironmentValue>>(std::make_shared<const EnvironmentValue>(environment)));
}

void SkerryConfig::clearEnvironment(const ChangeScope& scope) const {
  tendrildb::ChangeScopeFuncs::set(scope, *this, type().environment, std::optional<std::shared_ptr<const EnvironmentValue>>());
}

Task<SkerryEnvironment> SkerryConfig::resolveEnvironment(HttpClient& client) const {
  if (const auto stored = environmentOrNull()) co_return *stored;
  const std::optional<std::string> url = co_await baseUrlValue();
  if (!url) throw IllegalStateException("SKERRY baseUrl not found in keychain");
  SkerryEnvironment environment = co_await SkerryFuncs::getSkerryEnvironment(client, *url);
  // Stored only while the base URL is still the text discovered: a change of the base URL in the
  // meantime must not be answered with the old platform's environment.
  co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    if (!tendrildb::EntityFuncs::exists(*this)) return;
    const auto secret = baseUrl();
    const auto value = secret->getSecret();
    if (!value || !std::holds_alternative<std::string>(*value) || std::get<std::string>(*value) != *url) return;
    setEnvironment(scope, environment);
  });
  co_return environment;
}

Task<SkerryEnvironment> SkerryConfig::resolveEnvironment(HttpClientProvider& provider) const {
  if (const auto stored = environmentOrNull()) co_return *stored;
  const std::unique_ptr<HttpClient> client = provider.httpClient();
  std::exception_ptr failure;
  std::optional<SkerryEnvironment> environment;
  try {
    environment = co_await resolveEnvironment(*client);
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*environment);
}

void registerSkerryTypes(const ChangeScope& scope) {
  scope.register_(SkerryBaseUrl::type());
  scope.register_(SkerryConfig::type());
}

// ---- URLs

namespace {

class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  CurlUrl(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle_); }
  CURLUcode set(const std::string& text) {
    return curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  }
  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle_, part, &text, 0) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
  void setPath(const std::string& path) { curl_url_set(handle_, CURLUPART_PATH, path.c_str(), 0); }

 private:
  CURLU* handle_;
};

// The scheme's end when the text starts with "<scheme>://".
std::optional<size_t> schemeSeparator(const std::string& text) {
  const auto at = text.find("://");
  if (at == std::string::npos || at == 0) return std::nullopt;
  for (size_t i = 0; i < at; ++i) {
    const char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return at;
}

std::string normalize(const std::string& raw) {
  const std::string text = boost::algorithm::trim_copy(raw);
  if (text.empty()) return "http://localhost";
  if (schemeSeparator(text)) return text;
  if (text.starts_with("//")) return "http:" + text;
  return "http://localhost" + std::string(text.starts_with('/') ? "" : "/") + text;
}

// The authority's bounds in a normalized text.
std::pair<size_t, size_t> authority(const std::string& text) {
  const size_t start = text.find("://") + 3;
  const size_t end = text.find_first_of("/?#", start);
  return {start, end == std::string::npos ? text.size() : end};
}

}  // namespace

std::string maskUserInfo(const std::string& raw) {
  const std::string trimmed = boost::algorithm::trim_copy(raw);
  size_t start = 0;
  if (const auto separator = schemeSeparator(trimmed)) {
    start = *separator + 3;
  } else if (trimmed.starts_with("//")) {
    start = 2;
  } else {
    return raw;
  }
  const size_t end = std::min(trimmed.find_first_of("/?#", start), trimmed.size());
  const size_t at = trimmed.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return raw;
  return trimmed.substr(0, start) + "****" + trimmed.substr(at);
}

BaseUrlParts readUrl(const std::string& raw) {
  BaseUrlParts parts;
  parts.normalized = normalize(raw);
  const auto [start, end] = authority(parts.normalized);
  parts.hasUserInfo = parts.normalized.substr(start, end - start).find('@') != std::string::npos;
  const size_t hash = parts.normalized.find('#');
  const std::string beforeFragment = parts.normalized.substr(0, hash);
  if (hash != std::string::npos) parts.fragment = parts.normalized.substr(hash + 1);
  const size_t question = beforeFragment.find('?');
  parts.hasQueryParameters = question != std::string::npos && question + 1 < beforeFragment.size();
  CurlUrl url;
  const CURLUcode code = url.set(parts.normalized);
  if (code != CURLUE_OK) throw IllegalArgumentException(curl_url_strerror(code));
  parts.scheme = boost::algorithm::to_lower_copy(url.get(CURLUPART_SCHEME));
  parts.host = boost::algorithm::to_lower_copy(url.get(CURLUPART_HOST));
  return parts;
}

bool SkerryFuncs::isAllowedScheme(const BaseUrlParts& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && (url.host == "localhost" || url.host == "127.0.0.1");
}

void ValidateSkerryBaseUrlFuncs::validateSkerryBaseUrl(const std::string& raw) {
  const std::string shown = maskUserInfo(raw);
  BaseUrlParts url;
  try {
    url = readUrl(raw);
  } catch (const IllegalArgumentException& e) {
    throw IllegalArgumentException("Invalid SKERRY base URL '" + shown + "': " + (*e.what() ? e.what() : "null"), std::current_exception());
  }
  if (!SkerryFuncs::isAllowedScheme(url)) {
    throw IllegalArgumentException("SKERRY base URL must use https (or http for localhost), got '" + url.scheme + "' in '" + shown + "'");
  }
  if (url.hasUserInfo) throw IllegalArgumentException("SKERRY base URL must not contain userinfo in '" + shown + "'");
  if (url.hasQueryParameters) throw IllegalArgumentException("SKERRY base URL must not contain query parameters in '" + shown + "'");
  if (!url.fragment.empty()) throw IllegalArgumentException("SKERRY base URL must not contain a fragment in '" + shown + "'");
}

std::string SkerryFuncs::buildEnvironmentUrl(const std::string& baseUrl) {
  const BaseUrlParts parts = readUrl(baseUrl);
  CurlUrl url;
  url.set(parts.normalized);
  std::string path = url.get(CURLUPART_PATH);
  while (path.ends_with('/')) path.pop_back();
  url.setPath(path + "/environment");
  return url.get(CURLUPART_URL);
}

namespace {

std::string messageOf(const std::exception& e) { return *e.what() ? e.what() : "null"; }

SkerryEnvironment parseEnvironment(const std::string& body) {
  const Json json = Json::parse(body);
  if (!json.is_object()) throw IllegalArgumentException("Expected a JSON object, got " + json.dump());
  auto text = [](const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw IllegalArgumentException(std::string("Field '") + key + "' is required, but it was missing");
    if (!it->is_string()) throw IllegalArgumentException(std::string("Expected a string for '") + key + "', got " + it->dump());
    return it->get<std::string>();
  };
  SkerryEnvironment environment{text(json, "baseUrl"), text(json, "issuer"), {}};
  if (const auto services = json.find("services"); services != json.end()) {
    if (!services->is_object()) throw IllegalArgumentException("Expected an object for 'services', got " + services->dump());
    for (const auto& [name, info] : services->items()) {
      if (!info.is_object()) throw IllegalArgumentException("Expected an object for service '" + name + "'");
      environment.services.emplace_back(name, SkerryServiceInfo{text(info, "baseUrl")});
    }
  }
  return environment;
}

}  // namespace

Task<SkerryEnvironment> SkerryFuncs::getSkerryEnvironment(HttpClient& client, std::string baseUrl) {
  const std::string url = buildEnvironmentUrl(baseUrl);
  network::HttpRequest request;
  request.url = url;
  std::optional<network::HttpResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await client.send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await rt::EnsureActive();
    if (rt::IsCancellation(failure)) std::rethrow_exception(failure);
    throw IllegalStateException("Failed to fetch SKERRY environment from '" + url + "'", failure);
  }
  if (response->status != 200) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response->status));
    throw IllegalStateException("GET " + url + " failed with " + std::to_string(response->status) + " " + std::string(reason) + ": " +
                                response->text());
  }
  SkerryEnvironment environment;
  try {
    environment = parseEnvironment(response->text());
  } catch (const std::exception& e) {
    throw IllegalStateException("Failed to parse SKERRY environment from '" + url + "': " + messageOf(e), std::current_exception());
  }
  BaseUrlParts issuer;
  try {
    issuer = readUrl(environment.issuer);
  } catch (const std::exception& e) {
    throw IllegalStateException("SKERRY environment issuer is malformed: '" + environment.issuer + "': " + messageOf(e),
                                std::current_exception());
  }
  if (!isAllowedScheme(issuer)) {
    throw IllegalStateException("SKERRY environment issuer must use https (or http for localhost), got '" + environment.issuer + "'");
  }
  try {
    ValidateSkerryBaseUrlFuncs::validateSkerryBaseUrl(environment.baseUrl);
  } catch (const IllegalArgumentException& e) {
    throw IllegalStateException("SKERRY environment returned an invalid baseUrl '" + maskUserInfo(environment.baseUrl) + "': " + e.what(),
                                std::current_exception());
  }
  if (environment.baseUrl != baseUrl) {
    throw IllegalStateException("SKERRY environment baseUrl mismatch: requested '" + maskUserInfo(baseUrl) + "', got '" +
                                maskUserInfo(environment.baseUrl) + "'");
  }
  co_return environment;
}

}  // namespace app::daemon::auth::skerry
