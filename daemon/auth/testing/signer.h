#pragma once
// Test keys and signed JWTs: an RSA key and a P-256 key made when the signer is built, their JWK
// set, and compact tokens signed RS256 or ES256 (and the malformed kinds the checks refuse).

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace app::daemon::auth::testing {

using Json = nlohmann::ordered_json;

class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;

  // {"keys": [RSA key "rsa-1", EC key "ec-1"]}
  Json jwks() const;
  // A token of header {"alg", "kid", "typ": "JWT"} and the claims, signed with the key of `alg`.
  std::string sign(const Json& claims, const std::string& alg = "RS256", const std::string& kid = "") const;
  // The same with a header of the caller's.
  std::string signWithHeader(const Json& header, const Json& claims, const std::string& keyAlg) const;
  // An ES256 token whose signature is DER encoded instead of R || S.
  std::string signEs256Der(const Json& claims) const;
  // HS256 with the RSA public key's modulus bytes as the secret (the algorithm-confusion attack).
  std::string signHs256WithRsaKey(const Json& claims) const;
  // alg "none", empty signature.
  static std::string unsigned_(const Json& claims);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// The at_hash of an access token for RS256 and ES256.
std::string atHash(const std::string& accessToken);

}  // namespace app::daemon::auth::testing
