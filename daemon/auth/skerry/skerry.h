#pragma once
// The cloud platform the daemon works against: its base URL (a keychain secret, the text exactly as
// given) and the environment the platform describes at "<base URL>/environment" (the OpenID issuer
// and named services), kept in memory once discovered.

#include "applib/http/http_client.h"
#include "daemon/entities/keychain/secrets.h"
#include "kernel/durable/durable.h"
#include "kernel/runtime/runtime.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::auth::skerry {

using app::daemon::network::HttpClient;
using app::daemon::network::HttpClientProvider;
using quill::runtime::Task;
using tendrildb::ChangeScope;
using tendrildb::EID;

// Left to the implementer: the platform used until a client sets another.
inline constexpr std::string_view kDefaultBaseUrl = "https://skerry.velmora.dev";

class SkerryBaseUrl final : public app::keychain::TypedKeychainSecret<std::string> {
 public:
  using TypedKeychainSecret::TypedKeychainSecret;
  using Type = app::keychain::KeychainSecretEntityType<SkerryBaseUrl, std::string>;
  // "skerry-base-url"; service id "SKERRY", account id "baseUrl".
  static const Type& type();
  static std::shared_ptr<const SkerryBaseUrl> create(const ChangeScope& scope, const std::string& baseUrl);
};

struct SkerryServiceInfo {
  std::string baseUrl;
  bool operator==(const SkerryServiceInfo&) const = default;
};

struct SkerryEnvironment {
  std::string baseUrl;
  std::string issuer;
  std::vector<std::pair<std::string, SkerryServiceInfo>> services;  // in the order read
  bool operator==(const SkerryEnvironment&) const = default;
  std::string text() const;
};
using SkerryEnvironmentPtr = std::shared_ptr<const SkerryEnvironment>;

class SkerryConfig final : public tendrildb::Entity {
 public:
  explicit SkerryConfig(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override { return eid_; }
  std::string Text() const override { return "SkerryConfig(eid=" + std::to_string(eid_) + ")"; }

  class Type;
  // "skerry-config"
  static const Type& type();

  // The one configuration, or none; two or more fail.
  static std::shared_ptr<const SkerryConfig> current();
  static std::shared_ptr<const SkerryConfig> getOrCreate(const ChangeScope& scope);
  static std::shared_ptr<const SkerryConfig> create(const ChangeScope& scope, const std::string& baseUrl);

  std::shared_ptr<const SkerryBaseUrl> baseUrl() const;
  SkerryEnvironmentPtr environmentOrNull() const;
  // The stored text once the keychain has been read; none when it holds no readable value (the
  // secret, and with it this configuration, is then deleted).
  Task<std::optional<std::string>> baseUrlValue() const;
  Task<SkerryEnvironment> resolveEnvironment(HttpClient& client) const;
  // Takes a client only when a discovery is needed.
  Task<SkerryEnvironment> resolveEnvironment(HttpClientProvider& provider) const;
  void setEnvironment(const ChangeScope& scope, const SkerryEnvironment& environment) const;
  void clearEnvironment(const ChangeScope& scope) const;

 private:
  EID eid_;
};
using SkerryConfigPtr = std::shared_ptr<const SkerryConfig>;

// A URL as the rules read it: blank is "http://localhost", no scheme is http, no authority is the
// host "localhost" with the text as its path.
struct BaseUrlParts {
  std::string scheme;
  std::string host;  // lower case
  bool hasUserInfo = false;
  bool hasQueryParameters = false;
  std::string fragment;
  std::string normalized;  // the text the URL reader took
};
// Fails with IllegalArgumentException carrying the reader's message.
BaseUrlParts readUrl(const std::string& raw);
// The text with any user information before the host replaced by "****".
std::string maskUserInfo(const std::string& raw);

struct SkerryFuncs {
  static bool isAllowedScheme(const BaseUrlParts& url);
  static std::string buildEnvironmentUrl(const std::string& baseUrl);
  static Task<SkerryEnvironment> getSkerryEnvironment(HttpClient& client, std::string baseUrl);
};

struct ValidateSkerryBaseUrlFuncs {
  // The five rules in order; the first broken one fails with IllegalArgumentException, whose message
  // quotes the text with its user information masked.
  static void validateSkerryBaseUrl(const std::string& raw);
};

// The base URL as the local API reads and changes it.
class SkerryHandler {
 public:
  virtual ~SkerryHandler() = default;
  virtual Task<std::string> getBaseUrl() = 0;
  virtual Task<void> setBaseUrl(std::string url) = 0;
};

// Registers the two types, in this order: SkerryBaseUrl, SkerryConfig.
void registerSkerryTypes(const ChangeScope& scope);

}  // namespace app::daemon::auth::skerry
