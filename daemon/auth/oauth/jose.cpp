/*
 * Takes compact JWTs and JWK sets apart and checks signatures and claims over OpenSSL. Parsing
 * keeps the exact signed text beside the decoded parts, and verifySignature runs that text against
 * those parsed keys that fit the header. The claim and hash checks look only at the values they
 * are handed, so a caller has to verify the signature as well before relying on them. No state is
 * kept between calls; a check passes by returning and fails by throwing.
 */
#include "daemon/auth/oauth/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <memory>

namespace app::daemon::auth::oauth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0xFF would otherwise extend its sign over
    // the higher bits.
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over becomes two characters and two bytes become three, without padding. When
  // the length is a multiple of three, neither branch runs.
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond the groups of four carries 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (text.size() % 4 == 1) throw JwtParseException("Invalid base64url text");
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int index = alphabetIndex(c);
    if (index < 0) throw JwtParseException("Invalid base64url text");
    // Bits already written out drop off the top of the unsigned buffer. At most 12 bits are
    // pending at a time, so 32 are plenty.
    buffer = (buffer << 6) | uint32_t(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Empty when "alg" is missing or not a string. Such a token still parses as signed, and
// verifySignature then finds no key for it.
std::string Jwt::algorithm() const {
  const auto it = header.find("alg");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Jwt::kindName() const {
  switch (kind) {
    case Kind::Plain:
      return "PlainJWT";
    case Kind::Encrypted:
      return "EncryptedJWT";
    case Kind::Signed:
      break;
  }
  return "SignedJWT";
}

namespace {

// Only JSON errors are reworded here; a base64url failure is already a JwtParseException and
// passes through with its own message.
Json parseJsonPart(const std::string& part, const char* what) {
  Json parsed;
  try {
    parsed = Json::parse(base64UrlDecode(part));
  } catch (const Json::exception& e) {
    throw JwtParseException(std::string("Invalid ") + what + ": " + e.what());
  }
  if (!parsed.is_object()) throw JwtParseException(std::string("Invalid ") + what + ": not a JSON object");
  return parsed;
}

}  // namespace

// Splits at each dot and keeps empty parts, so "a.b." has three parts with an empty signature, the
// shape of an unsecured token.
Jwt parseJwt(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Jwt jwt;
  jwt.text = text;
  // Five parts mean an encrypted token. Only its header is readable without a key, so the claims
  // stay null and callers must look at the kind first.
  if (parts.size() == 5) {
    jwt.kind = Jwt::Kind::Encrypted;
    jwt.header = parseJsonPart(parts[0], "JWE header");
    return jwt;
  }
  if (parts.size() != 3) throw JwtParseException("Invalid serialized unsecured/JWS/JWE object: Missing part delimiters");
  jwt.header = parseJsonPart(parts[0], "JWT header");
  jwt.claims = parseJsonPart(parts[1], "JWT claims set");
  // The signature covers the encoded text as it was sent. Writing the parsed JSON out again could
  // change spacing or member order and break the check.
  jwt.signingInput = parts[0] + "." + parts[1];
  jwt.signature = base64UrlDecode(parts[2]);
  // The comparison is exact: "None" is taken as signed and is later refused for want of a matching
  // key.
  jwt.kind = jwt.algorithm() == "none" ? Jwt::Kind::Plain : Jwt::Kind::Signed;
  return jwt;
}

namespace {

// A member of another type reads like an absent one, as empty text.
std::string stringOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

[[noreturn]] void badKeySet(const std::string& reason) { throw BadJoseException("Couldn't parse remote JWK set: " + reason); }

}  // namespace

// An entry of an unused key type is skipped, but a damaged RSA or EC entry refuses the whole set,
// even if the other keys would do.
std::vector<Jwk> parseJwkSet(const std::string& text) {
  Json set;
  try {
    set = Json::parse(text);
  } catch (const Json::exception& e) {
    badKeySet(e.what());
  }
  if (!set.is_object() || !set.contains("keys") || !set.at("keys").is_array()) badKeySet("Missing required \"keys\" member");
  std::vector<Jwk> keys;
  for (const auto& entry : set.at("keys")) {
    if (!entry.is_object()) badKeySet("Invalid JWK");
    Jwk key;
    key.kty = stringOf(entry, "kty");
    key.kid = stringOf(entry, "kid");
    key.alg = stringOf(entry, "alg");
    key.use = stringOf(entry, "use");
    // The handler below turns base64url failures into key set failures. What badKeySet throws in
    // here is no JwtParseException, so it leaves unchanged and isn't prefixed twice.
    try {
      if (key.kty == "RSA") {
        key.n = base64UrlDecode(stringOf(entry, "n"));
        key.e = base64UrlDecode(stringOf(entry, "e"));
        if (key.n.empty() || key.e.empty()) badKeySet("RSA key without n or e");
      } else if (key.kty == "EC") {
        key.crv = stringOf(entry, "crv");
        key.x = base64UrlDecode(stringOf(entry, "x"));
        key.y = base64UrlDecode(stringOf(entry, "y"));
        if (key.x.empty() || key.y.empty()) badKeySet("EC key without x or y");
      } else {
        continue;  // key types this client never uses
      }
    } catch (const JwtParseException& e) {
      badKeySet(e.what());
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the bytes as an unsigned big-endian number, so a set top bit doesn't make it negative. The
// caller owns the result.
BIGNUM* toBignum(const std::string& bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

// The public key of a JWK; none when OpenSSL refuses its numbers.
PkeyPtr publicKey(const Jwk& jwk) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // The builder keeps only references to the point and the numbers until OSSL_PARAM_BLD_to_param
  // copies them, so they have to live past the branches below.
  std::string point;
  const char* type = nullptr;
  if (jwk.kty == "RSA") {
    type = "RSA";
    n = toBignum(jwk.n);
    e = toBignum(jwk.e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  } else {
    // Whatever isn't RSA is built on P-256, which OpenSSL calls prime256v1. This relies on fits()
    // having let through only EC keys of that curve.
    type = "EC";
    // The uncompressed point form: the byte 4, then X, then Y, which makes 65 bytes for
    // coordinates of 32 bytes each.
    point = std::string(1, '\x04') + jwk.x + jwk.y;
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  // When a step fails, key stays null and the caller gets an empty pointer. The free functions
  // below accept null, which n and e are for an EC key.
  if (context && params && EVP_PKEY_fromdata_init(context) > 0) EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return PkeyPtr(key);
}

// Serves both algorithms: an RSA key uses OpenSSL's default PKCS #1 v1.5 padding, as RS256 asks,
// while an EC key expects the signature in DER. Errors may come back as negative values, hence the
// comparison with exactly 1.
bool digestVerify(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) > 0 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

// ES256 signatures are R || S, 32 bytes each (RFC 7518, section 3.4); anything else, a DER
// signature included, is refused.
bool verifyEs256(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  if (signature.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes over both numbers, so freeing it frees them too; a separate BN_free
  // would release them twice.
  ECDSA_SIG_set0(sig, toBignum(signature.substr(0, 32)), toBignum(signature.substr(32)));
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the DER buffer itself, and it has to be
  // released with OPENSSL_free.
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return false;
  const bool ok = digestVerify(key, input, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
  OPENSSL_free(der);
  return ok;
}

// What the key leaves out in "alg" or "use" doesn't restrict it. A key id is stricter: once the
// header names one, a key without an id no longer fits.
bool fits(const Jwk& key, const std::string& algorithm, const std::string& kid) {
  if (!kid.empty() && key.kid != kid) return false;
  if (!key.alg.empty() && key.alg != algorithm) return false;
  if (!key.use.empty() && key.use != "sig") return false;
  // The algorithm dictates the key type, so a header with RS256 can't select an EC key even when
  // the key id matches.
  if (algorithm == "RS256") return key.kty == "RSA";
  return key.kty == "EC" && key.crv == "P-256";
}

}  // namespace

void JoseFuncs::verifySignature(const Jwt& jwt, const std::vector<Jwk>& keys) {
  const auto typ = jwt.header.find("typ");
  if (typ != jwt.header.end()) {
    // A missing "typ" is accepted, a present one must be exactly "JWT". A value that isn't a
    // string is printed as JSON for the message and refused.
    const std::string type = typ->is_string() ? typ->get<std::string>() : typ->dump();
    if (type != "JWT") throw BadJoseException("JOSE header typ (type) " + type + " not allowed");
  }
  const std::string algorithm = jwt.algorithm();
  const std::string kid = stringOf(jwt.header, "kid");
  // Several keys can fit when the header has no key id; they are tried in the order of the set
  // until one verifies. The pointers refer into keys.
  std::vector<const Jwk*> candidates;
  if (algorithm == "RS256" || algorithm == "ES256") {
    for (const auto& key : keys) {
      if (fits(key, algorithm, kid)) candidates.push_back(&key);
    }
  }
  if (candidates.empty()) throw BadJoseException("Signed JWT rejected: Another algorithm expected, or no matching key(s) found");
  for (const Jwk* key : candidates) {
    const PkeyPtr pkey = publicKey(*key);
    // A key OpenSSL refuses doesn't stop the search. If none of the candidates can be used, the
    // failure reads as an invalid signature.
    if (!pkey) continue;
    const bool ok = algorithm == "RS256" ? digestVerify(pkey.get(), jwt.signingInput, jwt.signature)
                                         : verifyEs256(pkey.get(), jwt.signingInput, jwt.signature);
    if (ok) return;
  }
  throw BadJoseException("Signed JWT rejected: Invalid signature");
}

namespace {

// Seconds since the epoch of a numeric date claim; none when absent or not a number.
std::optional<std::chrono::system_clock::time_point> dateClaim(const Json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  // Going through a double keeps fractions down to the millisecond: 1.5 becomes 1500 ms.
  const auto millis = static_cast<int64_t>(it->get<double>() * 1000.0);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// The claim may be one string or an array. Members that aren't strings are dropped, so an array of
// numbers alone ends up as a missing audience.
std::vector<std::string> audiences(const Json& claims) {
  std::vector<std::string> out;
  const auto it = claims.find("aud");
  if (it == claims.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) out.push_back(a.get<std::string>());
    }
  }
  return out;
}

}  // namespace

void JoseFuncs::verifyClaims(const Json& claims, const std::string& expectedIssuer, const std::string& clientId,
                             std::chrono::system_clock::time_point now) {
  // The claims are read in milliseconds, so now is cut to the same unit before the comparisons.
  now = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  const std::string issuer = stringOf(claims, "iss");
  if (!claims.contains("iss")) throw BadJwtException("Missing JWT issuer (iss) claim");
  if (issuer != expectedIssuer) throw BadJwtException("Unexpected JWT issuer: " + issuer);
  if (!claims.contains("sub")) throw BadJwtException("Missing JWT subject (sub) claim");
  const std::vector<std::string> audience = audiences(claims);
  if (audience.empty()) throw BadJwtException("Missing JWT audience (aud) claim");
  if (std::find(audience.begin(), audience.end(), clientId) == audience.end()) {
    throw BadJwtException("Unexpected JWT audience: [" + fmt::format("{}", fmt::join(audience, ", ")) + "]");
  }
  if (claims.contains("azp") && !claims.at("azp").is_string()) {
    throw BadJwtException("Invalid JWT authorized party (azp) claim: not a string");
  }
  const auto expiry = dateClaim(claims, "exp");
  if (!expiry) throw BadJwtException("Missing JWT expiration (exp) claim");
  // With the skew of 60 s, a token that expired 30 s ago passes, and one that expired exactly 60 s
  // ago is refused.
  if (!(*expiry + kAllowedClockSkew > now)) throw BadJwtException("Expired JWT");
  const auto issued = dateClaim(claims, "iat");
  if (!issued) throw BadJwtException("Missing JWT issue time (iat) claim");
  // The skew works the other way here: an issue time 59 s ahead passes, exactly 60 s ahead fails.
  if (!(*issued == now || *issued - kAllowedClockSkew < now)) throw BadJwtException("JWT issue time ahead of current time");
}

void JoseFuncs::validateAccessTokenHash(const std::string& accessToken, const std::string& algorithm,
                                        const std::optional<std::string>& atHash) {
  if (!atHash) return;
  // The hash function follows from the signature algorithm; both accepted ones use SHA-256.
  if (algorithm != "RS256" && algorithm != "ES256") throw BadJoseException("Unsupported access token hash algorithm: " + algorithm);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(accessToken.data()), accessToken.size(), digest);
  // Half the digest is 16 bytes, which encode to 22 characters. The claim is compared as text, so
  // a padded form of the same hash doesn't match.
  const std::string expected = base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH / 2));
  if (expected != *atHash) throw BadJoseException("Access token hash (at_hash) mismatch");
}

}  // namespace app::daemon::auth::oauth
