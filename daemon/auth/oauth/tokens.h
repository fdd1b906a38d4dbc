#pragma once
// The token records: an access token with its expiry, the token set of a signed-in user, and one
// token endpoint answer as received. No text form shows a token value.

#include "applib/oauth/oauth.h"
#include "kernel/util/serialization.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::auth::oauth {

using app::oauth::Json;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The fixed text that stands for a token value in text forms.
inline constexpr std::string_view kMask = "****";

// Compared by identity, never by value.
struct AccessToken {
  std::string value;
  Instant expiresAt;
  // The record's name alone.
  std::string text() const { return "AccessToken"; }
};
using AccessTokenPtr = std::shared_ptr<const AccessToken>;
AccessTokenPtr makeAccessToken(std::string value, Instant expiresAt);

struct OidcTokens {
  AccessTokenPtr accessToken;
  std::string refreshToken;
  Json claims = Json::object();
  std::optional<std::string> idToken;

  // Same access token record, equal refresh token, claims (in any member order) and ID token.
  bool operator==(const OidcTokens& other) const;
  // "OidcTokens(accessToken=AccessToken, refreshToken=****, claims={...}, idToken=****)".
  std::string text() const;
};

struct OAuthTokenResponse {
  Json json;
  // The compact JSON with the string values of "access_token", "refresh_token" and "id_token" masked.
  std::string text() const;
};

// ISO 8601 in UTC: seconds always, a fraction of 3, 6 or 9 digits only when needed, then "Z".
std::string formatInstant(Instant instant);
// ISO 8601 date-time with seconds and "Z" or a signed "+hh:mm" offset; other texts fail with
// IllegalArgumentException.
Instant parseInstant(const std::string& text);

// The stored JSON forms. Reading fails with SerializationException naming the missing members.
Json accessTokenJson(const AccessToken& token);
AccessTokenPtr accessTokenFromJson(const Json& json);
Json oidcTokensJson(const OidcTokens& tokens);
OidcTokens oidcTokensFromJson(const Json& json);

// The keychain's serializer of a token set.
class OidcTokensSerializer final : public quill::util::serialization::Serializer<OidcTokens> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override;
  void Serialize(nlohmann::json& out, const OidcTokens& tokens) const override;
  OidcTokens Deserialize(const nlohmann::json& in) const override;
};

}  // namespace app::daemon::auth::oauth
