#include "daemon/auth/oauth/tokens.h"

#include "applib/json/json_fields.h"

#include <fmt/format.h>

#include <cstdio>

namespace app::daemon::auth::oauth {

namespace fields = app::libraries::ex::serialization::json;
using namespace std::chrono;

AccessTokenPtr makeAccessToken(std::string value, Instant expiresAt) {
  return std::make_shared<const AccessToken>(AccessToken{std::move(value), expiresAt});
}

bool OidcTokens::operator==(const OidcTokens& other) const {
  return accessToken == other.accessToken && refreshToken == other.refreshToken &&
         nlohmann::json(claims) == nlohmann::json(other.claims) && idToken == other.idToken;
}

std::string OidcTokens::text() const {
  return "OidcTokens(accessToken=" + (accessToken ? accessToken->text() : std::string("null")) +
         ", refreshToken=" + std::string(kMask) + ", claims=" + claims.dump() +
         ", idToken=" + (idToken ? std::string(kMask) : std::string("null")) + ")";
}

std::string OAuthTokenResponse::text() const {
  Json shown = json;
  if (shown.is_object()) {
    for (const char* key : {"access_token", "refresh_token", "id_token"}) {
      auto it = shown.find(key);
      if (it != shown.end() && it->is_string()) *it = std::string(kMask);
    }
  }
  return shown.dump();
}

std::string formatInstant(Instant instant) {
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{instant - day};
  const int y = static_cast<int>(date.year());
  std::string out;
  if (y < 0) {
    out = fmt::format("-{:04d}", -y);
  } else if (y > 9999) {
    out = fmt::format("+{}", y);
  } else {
    out = fmt::format("{:04d}", y);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
  const int64_t nanos = time.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03d}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06d}", nanos / 1000);
    } else {
      out += fmt::format(".{:09d}", nanos);
    }
  }
  return out + "Z";
}

namespace {

[[noreturn]] void badInstant(const std::string& text) {
  throw quill::util::IllegalArgumentException("Text '" + text + "' could not be parsed as an instant");
}

// Reads `count` digits at `pos`.
int digits(const std::string& text, size_t& pos, size_t count) {
  if (pos + count > text.size()) badInstant(text);
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') badInstant(text);
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

void expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) badInstant(text);
  ++pos;
}

}  // namespace

Instant parseInstant(const std::string& text) {
  size_t pos = 0;
  int sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    ++pos;
  }
  size_t yearDigits = 0;
  while (pos + yearDigits < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + yearDigits]))) ++yearDigits;
  if (yearDigits < 4 || yearDigits > 9) badInstant(text);
  const int y = sign * digits(text, pos, yearDigits);
  expect(text, pos, '-');
  const int mo = digits(text, pos, 2);
  expect(text, pos, '-');
  const int d = digits(text, pos, 2);
  expect(text, pos, 'T');
  const int h = digits(text, pos, 2);
  expect(text, pos, ':');
  const int mi = digits(text, pos, 2);
  expect(text, pos, ':');
  const int s = digits(text, pos, 2);
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && n < 9) {
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) badInstant(text);
    for (; n < 9; ++n) nanos *= 10;
  }
  seconds offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int offsetSign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const int oh = digits(text, pos, 2);
    expect(text, pos, ':');
    const int om = digits(text, pos, 2);
    offset = seconds(offsetSign * (oh * 3600 + om * 60));
  } else {
    badInstant(text);
  }
  if (pos != text.size()) badInstant(text);
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) badInstant(text);
  return Instant(sys_days(date)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) - offset;
}

namespace {

// Fails naming every missing member.
void requireMembers(const Json& json, std::initializer_list<const char*> names, const char* record) {
  if (!json.is_object()) throw fields::SerializationException(std::string("Expected a JSON object for ") + record);
  std::vector<std::string> missing;
  for (const char* name : names) {
    if (!json.contains(name) || json.at(name).is_null()) missing.emplace_back(name);
  }
  if (missing.empty()) return;
  if (missing.size() == 1) {
    throw fields::SerializationException("Field '" + missing[0] + "' is required for type with serial name '" + record +
                                         "', but it was missing");
  }
  throw fields::SerializationException("Fields [" + fmt::format("{}", fmt::join(missing, ", ")) +
                                       "] are required for type with serial name '" + record + "', but they were missing");
}

const std::string& stringMember(const Json& json, const char* name) {
  const Json& value = json.at(name);
  if (!value.is_string()) throw fields::SerializationException(std::string("Expected a string for '") + name + "'");
  return value.get_ref<const std::string&>();
}

}  // namespace

Json accessTokenJson(const AccessToken& token) {
  Json out = Json::object();
  out["value"] = token.value;
  out["expiresAt"] = formatInstant(token.expiresAt);
  return out;
}

AccessTokenPtr accessTokenFromJson(const Json& json) {
  requireMembers(json, {"value", "expiresAt"}, "app.daemon.auth.oauth.AccessToken");
  return makeAccessToken(stringMember(json, "value"), parseInstant(stringMember(json, "expiresAt")));
}

Json oidcTokensJson(const OidcTokens& tokens) {
  Json out = Json::object();
  out["accessToken"] = accessTokenJson(*tokens.accessToken);
  out["refreshToken"] = tokens.refreshToken;
  out["claims"] = tokens.claims;
  if (tokens.idToken) out["idToken"] = *tokens.idToken;
  return out;
}

OidcTokens oidcTokensFromJson(const Json& json) {
  requireMembers(json, {"accessToken", "refreshToken", "claims"}, "app.daemon.auth.oauth.OidcTokens");
  OidcTokens tokens;
  tokens.accessToken = accessTokenFromJson(json.at("accessToken"));
  tokens.refreshToken = stringMember(json, "refreshToken");
  if (!json.at("claims").is_object()) throw fields::SerializationException("Expected an object for 'claims'");
  tokens.claims = json.at("claims");
  if (json.contains("idToken") && !json.at("idToken").is_null()) tokens.idToken = stringMember(json, "idToken");
  return tokens;
}

quill::util::serialization::SerialDescriptor OidcTokensSerializer::GetDescriptor() const {
  return {"app.daemon.auth.oauth.OidcTokens", "CLASS"};
}

void OidcTokensSerializer::Serialize(nlohmann::json& out, const OidcTokens& tokens) const { out = oidcTokensJson(tokens); }

OidcTokens OidcTokensSerializer::Deserialize(const nlohmann::json& in) const {
  // Members the record does not declare make the read fail, as everywhere in the keychain.
  if (in.is_object()) {
    for (const auto& [key, value] : in.items()) {
      if (key != "accessToken" && key != "refreshToken" && key != "claims" && key != "idToken") {
        throw fields::SerializationException("Encountered an unknown key '" + key + "' for OidcTokens");
      }
    }
  }
  return oidcTokensFromJson(Json(in));
}

}  // namespace app::daemon::auth::oauth
