#pragma once
// The credential stream "/authn/credentials": the daemon pushes the signed-in account and its tokens
// (AgentAuthState), the agent asks for fresh ones (TokenRefreshRequest). No text form shows a token.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/toolagent/records/bare_name.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::agent::endpoints::authn::shared::ws {

using app::daemon::endpoints::runtime::shared::SecretText;

struct VelmoraAccount {
  std::string id;
  std::string fullName;
  std::string velmoraAccountLogin;
  std::string email;
  bool operator==(const VelmoraAccount&) const = default;
};
QUILL_RECORD(VelmoraAccount, id, fullName, velmoraAccountLogin, email)

// Every key is required, the nullable ones included.
struct VelmoraAuthToken {
  SecretText header;  // "Bearer " and the ID token
  std::optional<SecretText> idToken;
  std::optional<SecretText> accessToken;
  std::optional<int64_t> expiresAtEpochSeconds;
  bool operator==(const VelmoraAuthToken&) const = default;
};
QUILL_RECORD(VelmoraAuthToken, header, idToken, accessToken, expiresAtEpochSeconds)

struct LoggedIn {
  static constexpr std::string_view kTag = "logged-in";
  VelmoraAccount account;
  VelmoraAuthToken token;
  bool operator==(const LoggedIn&) const = default;
};
QUILL_RECORD(LoggedIn, account, token)

TOOLAGENT_BARE_NAME_RECORD(LoggedOut, "logged-out")

// Closed: a missing or unknown tag fails; "type" is written first.
using AgentAuthState = std::variant<LoggedIn, LoggedOut>;

struct TokenRefreshRequest {
  std::string accountId;
  bool operator==(const TokenRefreshRequest&) const = default;
};
QUILL_RECORD(TokenRefreshRequest, accountId)

}  // namespace app::daemon::agent::endpoints::authn::shared::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::agent::endpoints::authn::shared::ws::AgentAuthState> = true;
}  // namespace app::daemon::endpoints::runtime::shared
