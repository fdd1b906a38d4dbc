#include "daemon/pgpverifier/rsa_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "daemon/pgpverifier/input.h"

namespace infra::pgpVerifier {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

const EVP_MD* digestFor(int hashAlgorithm) {
  switch (hashAlgorithm) {
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
    default: return nullptr;
  }
}

Key rsaKey(const PublicKey& key) {
  auto bignum = [](const std::string& bytes) {
    return Number(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  };
  Number n = bignum(key.rsaModulus);
  Number e = bignum(key.rsaExponent);
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Key(made);
}

// An RSA PKCS#1 v1.5 check of one signature by one key, fed the signed bytes piece by piece. It
// checks nothing (`usable` false) when the key or the signature is not RSA, the hash is not one of
// ours or OpenSSL refuses the key, so no byte is hashed for a check that cannot succeed.
class RsaCheck {
 public:
  RsaCheck(const PublicKey& key, const Signature& signature) : signature_(signature) {
    if (!key.isRsa() || (signature.keyAlgorithm != 1 && signature.keyAlgorithm != 3)) return;
    const EVP_MD* md = digestFor(signature.hashAlgorithm);
    if (!md || key.rsaModulus.empty() || signature.rsaValue.empty()) return;
    key_ = rsaKey(key);
    MdContext context(EVP_MD_CTX_new());
    if (!key_ || !context || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key_.get()) != 1) return;
    context_ = std::move(context);
  }
  bool usable() const { return context_ != nullptr; }
  void update(std::string_view bytes) { EVP_DigestVerifyUpdate(context_.get(), bytes.data(), bytes.size()); }
  void updateKey(const PublicKey& key) { update(key.hashedForm); }
  // Hashes the signature's own part and checks its value, left-padded with zeros to the modulus size
  // as OpenSSL expects it.
  bool verify() {
    updateTrailer();
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
    if (signature_.rsaValue.size() > size) return false;
    std::string value(size - signature_.rsaValue.size(), '\0');
    value += signature_.rsaValue;
    return EVP_DigestVerifyFinal(context_.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size()) == 1;
  }

 private:
  // The hashed part, and for version 4 its trailer (0x04 0xFF and the part's length).
  void updateTrailer() {
    update(signature_.hashedPart);
    if (signature_.version != 4) return;
    const auto length = static_cast<uint32_t>(signature_.hashedPart.size());
    const char trailer[6] = {'\x04', '\xff', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                             static_cast<char>(length >> 8), static_cast<char>(length)};
    update(std::string_view(trailer, 6));
  }

  const Signature& signature_;
  Key key_;
  MdContext context_;
};

// Text documents are signed with CRLF line ends, whatever the file holds.
class TextCanonicalizer {
 public:
  void feed(std::string_view bytes, RsaCheck& check) {
    out_.clear();
    for (char c : bytes) {
      if (c == '\n') {
        if (!afterCr_) out_ += "\r\n";
        afterCr_ = false;
      } else if (c == '\r') {
        out_ += "\r\n";
        afterCr_ = true;
      } else {
        out_ += c;
        afterCr_ = false;
      }
    }
    check.update(out_);
  }

 private:
  std::string out_;
  bool afterCr_ = false;
};

// Checks a document signature over the pieces that `feed` hands to its argument, in order.
template <class Feed>
bool checkDocument(const Signature& signature, const PublicKey& key, const Feed& feed) {
  if (signature.type != 0x00 && signature.type != 0x01) return false;
  RsaCheck check(key, signature);
  if (!check.usable()) return false;
  TextCanonicalizer text;
  feed([&](std::string_view piece) {
    if (signature.type == 0x01) {
      text.feed(piece, check);
    } else {
      check.update(piece);
    }
  });
  return check.verify();
}

}  // namespace

bool verifyDocumentSignature(const Signature& signature, const PublicKey& key, const std::filesystem::path& file) {
  return checkDocument(signature, key, [&](const auto& update) {
    std::ifstream input = openInput(file);
    forEachPiece(input, 16384, "Cannot read " + file.string(), update);
  });
}

bool verifyDocumentSignature(const Signature& signature, const PublicKey& key, std::string_view content) {
  return checkDocument(signature, key, [&](const auto& update) { update(content); });
}

bool verifySubkeyBinding(const Signature& signature, const PublicKey& masterKey, const PublicKey& subKey) {
  if (signature.type != 0x18) return false;
  RsaCheck check(masterKey, signature);
  if (!check.usable()) return false;
  check.updateKey(masterKey);
  check.updateKey(subKey);
  return check.verify();
}

}  // namespace infra::pgpVerifier
