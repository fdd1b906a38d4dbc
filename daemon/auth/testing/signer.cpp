#include "daemon/auth/testing/signer.h"

#include "daemon/auth/oauth/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace app::daemon::auth::testing {

using app::daemon::auth::oauth::base64UrlEncode;

struct TestSigner::Keys {
  EVP_PKEY* rsa = nullptr;
  EVP_PKEY* ec = nullptr;
  ~Keys() {
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
  }
};

namespace {

std::string bnBytes(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(std::string("no key parameter ") + name);
  const int size = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  BN_free(bn);
  return out;
}

std::string digestSign(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string out(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  out.resize(length);
  EVP_MD_CTX_free(context);
  return out;
}

std::string derToJose(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(64, '\0');
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

std::string part(const Json& json) { return base64UrlEncode(json.dump()); }

}  // namespace

TestSigner::TestSigner() : keys_(std::make_unique<Keys>()) {
  keys_->rsa = EVP_RSA_gen(2048);
  keys_->ec = EVP_EC_gen("P-256");
  if (!keys_->rsa || !keys_->ec) throw std::runtime_error("cannot make test keys");
}

TestSigner::~TestSigner() = default;

Json TestSigner::jwks() const {
  Json rsa{{"kty", "RSA"}, {"kid", "rsa-1"}, {"use", "sig"}, {"alg", "RS256"},
           {"n", base64UrlEncode(bnBytes(keys_->rsa, OSSL_PKEY_PARAM_RSA_N))},
           {"e", base64UrlEncode(bnBytes(keys_->rsa, OSSL_PKEY_PARAM_RSA_E))}};
  Json ec{{"kty", "EC"}, {"kid", "ec-1"}, {"use", "sig"}, {"crv", "P-256"},
          {"x", base64UrlEncode(bnBytes(keys_->ec, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
          {"y", base64UrlEncode(bnBytes(keys_->ec, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
  return Json{{"keys", Json::array({rsa, ec})}};
}

std::string TestSigner::signWithHeader(const Json& header, const Json& claims, const std::string& keyAlg) const {
  const std::string input = part(header) + "." + part(claims);
  std::string signature;
  if (keyAlg == "RS256") {
    signature = digestSign(keys_->rsa, input);
  } else {
    signature = derToJose(digestSign(keys_->ec, input));
  }
  return input + "." + base64UrlEncode(signature);
}

std::string TestSigner::sign(const Json& claims, const std::string& alg, const std::string& kid) const {
  const std::string keyId = !kid.empty() ? kid : (alg == "RS256" ? "rsa-1" : "ec-1");
  return signWithHeader(Json{{"alg", alg}, {"kid", keyId}, {"typ", "JWT"}}, claims, alg);
}

std::string TestSigner::signEs256Der(const Json& claims) const {
  const std::string input = part(Json{{"alg", "ES256"}, {"kid", "ec-1"}}) + "." + part(claims);
  return input + "." + base64UrlEncode(digestSign(keys_->ec, input));
}

std::string TestSigner::signHs256WithRsaKey(const Json& claims) const {
  const std::string input = part(Json{{"alg", "HS256"}, {"kid", "rsa-1"}}) + "." + part(claims);
  const std::string secret = bnBytes(keys_->rsa, OSSL_PKEY_PARAM_RSA_N);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + base64UrlEncode(std::string(reinterpret_cast<char*>(mac), length));
}

std::string TestSigner::unsigned_(const Json& claims) { return part(Json{{"alg", "none"}}) + "." + part(claims) + "."; }

std::string atHash(const std::string& accessToken) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(accessToken.data()), accessToken.size(), digest);
  return base64UrlEncode(std::string(reinterpret_cast<char*>(digest), SHA256_DIGEST_LENGTH / 2));
}

}  // namespace app::daemon::auth::testing
