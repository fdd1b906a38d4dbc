/*
 * Measures token lifetimes against a clock that a task may replace. The context element puts its
 * clock into the thread's slot and hands the former one back on restore; now() reads that slot and
 * falls back to the system clock when it is empty. The expiry tests all go through now(), so one
 * bound clock governs access and ID tokens alike.
 */
#include "daemon/auth/oauth/ext.h"

#include "applib/json/json_fields.h"

#include <boost/algorithm/string/predicate.hpp>

namespace app::daemon::auth::oauth {

namespace fields = app::libraries::ex::serialization::json;

namespace {
thread_local std::shared_ptr<const ClockFunction> boundClock;
}

std::any OAuthClockElement::UpdateThreadContext() const {
  auto previous = boundClock;
  boundClock = clock_;
  return previous;
}

void OAuthClockElement::RestoreThreadContext(std::any old) const {
  boundClock = std::any_cast<std::shared_ptr<const ClockFunction>>(std::move(old));
}

Instant OAuthClockFuncs::now() {
  if (boundClock) return (*boundClock)();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Instant ExpiryFuncs::expiresAt(std::chrono::nanoseconds lifetime) { return OAuthClockFuncs::now() + lifetime; }

// With 200 s left this gives 20 s; with 180 s left it gives zero, which the expiry tests already
// count as expired.
std::chrono::nanoseconds ExpiryFuncs::expiresIn(Instant expiry) {
  return (expiry - OAuthClockFuncs::now()) - std::chrono::nanoseconds(kExpiryMargin);
}

bool ExpiryFuncs::isExpired(const AccessToken& token) { return expiresIn(token.expiresAt).count() <= 0; }

std::optional<Instant> ExpiryFuncs::idTokenExpiresAt(const OidcTokens& tokens) {
  if (!tokens.idToken || !tokens.claims.is_object()) return std::nullopt;
  const auto it = tokens.claims.find("exp");
  // A JSON null counts as primitive, so it needs a test of its own.
  if (it == tokens.claims.end() || !it->is_primitive() || it->is_null()) return std::nullopt;
  try {
    return Instant(std::chrono::seconds(fields::longValue(*it)));
  } catch (const quill::util::Error&) {
    return std::nullopt;
  }
}

// An ID token without a usable "exp" counts as not expired.
bool ExpiryFuncs::isIdTokenExpired(const OidcTokens& tokens) {
  const auto expiry = idTokenExpiresAt(tokens);
  return expiry && expiresIn(*expiry).count() <= 0;
}

bool ExpiryFuncs::isBearerToken(const OAuthTokenResponse& response) {
  return boost::algorithm::iequals(fields::string(response.json, "token_type"), "Bearer");
}

void ExpiryFuncs::checkBearerToken(const OAuthTokenResponse& response) {
  if (isBearerToken(response)) return;
  throw app::oauth::OAuthException("Unsupported token type. Expected: 'Bearer', got '" +
                                   fields::string(response.json, "token_type") + "'");
}

const std::shared_ptr<app::logger::TaggedLogger>& oauthLog() {
  static const auto logger = app::logger::taggedLogger("oauth");
  return logger;
}

}  // namespace app::daemon::auth::oauth
