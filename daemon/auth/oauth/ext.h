#pragma once
// Expiry with the 180-second safety margin, the OAuth clock, the bearer check of token answers, and
// the "oauth" logger.

#include "applib/logger/logger.h"
#include "daemon/auth/oauth/tokens.h"
#include "kernel/base/context_element.h"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace app::daemon::auth::oauth {

inline constexpr std::chrono::seconds kExpiryMargin{180};

using ClockFunction = std::function<Instant()>;

// A clock for every expiry test of the OAuth code that runs in a task with this element: it binds a
// per-thread slot each time the task resumes, so the clock follows the task across threads. Without
// one the system clock is used.
class OAuthClockElement final : public quill::runtime::ThreadContextElement {
 public:
  static constexpr quill::runtime::ContextKey kKey{"OAuthClock"};
  explicit OAuthClockElement(ClockFunction clock) : clock_(std::make_shared<const ClockFunction>(std::move(clock))) {}
  const quill::runtime::ContextKey* key() const override { return &kKey; }
  std::any UpdateThreadContext() const override;
  void RestoreThreadContext(std::any old) const override;

 private:
  std::shared_ptr<const ClockFunction> clock_;
};

struct OAuthClockFuncs {
  // Now on the clock of the running task, else the system clock.
  static Instant now();
};

struct ExpiryFuncs {
  static Instant expiresAt(std::chrono::nanoseconds lifetime);
  // expiry - now - 180 s.
  static std::chrono::nanoseconds expiresIn(Instant expiry);
  static bool isExpired(const AccessToken& token);
  // From the claim "exp" in seconds; none without an ID token or a usable whole-number "exp".
  static std::optional<Instant> idTokenExpiresAt(const OidcTokens& tokens);
  static bool isIdTokenExpired(const OidcTokens& tokens);
  // "token_type" is "Bearer" in any letter case; a missing member fails as the JSON readers do.
  static bool isBearerToken(const OAuthTokenResponse& response);
  static void checkBearerToken(const OAuthTokenResponse& response);
};

const std::shared_ptr<app::logger::TaggedLogger>& oauthLog();

}  // namespace app::daemon::auth::oauth
