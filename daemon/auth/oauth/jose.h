#pragma once
// The JOSE subset the sign-in needs, over OpenSSL: compact JWTs, JWK sets of RSA and P-256 keys,
// RS256 and ES256 signatures, the ID token claim checks and the access token hash.

#include "applib/oauth/oauth.h"
#include "daemon/auth/oauth/tokens.h"
#include "kernel/base/errors.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::auth::oauth {

// A refused header, key selection or signature, or a key set that cannot be had; not an OAuthException.
QUILL_DECLARE_ERROR(BadJoseException, quill::util::Error);
// A claims check that failed; the message is the reason.
QUILL_DECLARE_ERROR(BadJwtException, BadJoseException);
// A text that is no JWT.
QUILL_DECLARE_ERROR(JwtParseException, quill::util::IllegalArgumentException);

std::string base64UrlEncode(std::string_view bytes);
// Fails with JwtParseException for characters outside the base64url alphabet.
std::string base64UrlDecode(std::string_view text);

struct Jwt {
  enum class Kind { Plain, Signed, Encrypted };
  Kind kind = Kind::Signed;
  std::string text;
  Json header;
  Json claims;           // not for an encrypted token
  std::string signingInput;
  std::string signature;  // raw bytes
  std::string algorithm() const;
  // "PlainJWT", "SignedJWT" or "EncryptedJWT".
  std::string kindName() const;
};
Jwt parseJwt(const std::string& text);

struct Jwk {
  std::string kty;
  std::string kid;   // empty when absent
  std::string alg;   // empty when absent
  std::string use;   // empty when absent
  std::string crv;
  std::string n, e, x, y;  // decoded big-endian bytes
};
// Fails with BadJoseException "Couldn't parse remote JWK set: <reason>".
std::vector<Jwk> parseJwkSet(const std::string& text);

inline constexpr std::chrono::seconds kAllowedClockSkew{60};

struct JoseFuncs {
  // The header's "typ", the algorithm (RS256 or ES256), a key of the set that fits the header (key
  // id, key type and curve) and the signature; failures are BadJoseException.
  static void verifySignature(const Jwt& jwt, const std::vector<Jwk>& keys);
  // The claim checks in their order, against `now`; failures are BadJwtException with the reason.
  static void verifyClaims(const Json& claims, const std::string& expectedIssuer, const std::string& clientId,
                           std::chrono::system_clock::time_point now);
  // Nothing without "at_hash"; else the left half of SHA-256 of the token, base64url, must match.
  static void validateAccessTokenHash(const std::string& accessToken, const std::string& algorithm,
                                      const std::optional<std::string>& atHash);
};

}  // namespace app::daemon::auth::oauth
