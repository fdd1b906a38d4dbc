#include "daemon/pgpverifier/rsa_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fstream>
#include <memory>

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

class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : md_(md), context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) throw PgpFormatException("Cannot hash");
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  void updateKey(const PublicKey& key) {
    const char prefix[3] = {'\x99', static_cast<char>(key.packetBody.size() >> 8),
                            static_cast<char>(key.packetBody.size() & 0xff)};
    update(std::string_view(prefix, 3));
    update(key.packetBody);
  }
  // The signature's hashed part, and for version 4 its trailer (0x04 0xFF and the part's length).
  void updateTrailer(const Signature& signature) {
    update(signature.hashedPart);
    if (signature.version != 4) return;
    const auto length = static_cast<uint32_t>(signature.hashedPart.size());
    const char trailer[6] = {'\x04', '\xff', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                             static_cast<char>(length >> 8), static_cast<char>(length)};
    update(std::string_view(trailer, 6));
  }
  std::string finish() {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned size = 0;
    EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()), &size);
    digest.resize(size);
    return digest;
  }
  const EVP_MD* md() const { return md_; }

 private:
  const EVP_MD* md_;
  MdContext context_;
};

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

// RSA PKCS#1 v1.5 over the digest; a key or signature that is not RSA never gets here.
bool rsaVerify(const PublicKey& key, const Signature& signature, Hasher& hasher) {
  if (!key.isRsa() || (signature.keyAlgorithm != 1 && signature.keyAlgorithm != 3)) return false;
  if (key.rsaModulus.empty() || signature.rsaValue.empty()) return false;
  const std::string digest = hasher.finish();
  Key pkey = rsaKey(key);
  if (!pkey) return false;
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
  if (signature.rsaValue.size() > size) return false;
  std::string value(size - signature.rsaValue.size(), '\0');
  value += signature.rsaValue;
  KeyContext context(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), hasher.md()) != 1) {
    return false;
  }
  return EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// Text documents are signed with CRLF line ends, whatever the file holds.
class TextCanonicalizer {
 public:
  void feed(std::string_view bytes, Hasher& hasher) {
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
    hasher.update(out_);
  }

 private:
  std::string out_;
  bool afterCr_ = false;
};

}  // namespace

bool verifyDocumentSignature(const Signature& signature, const PublicKey& key, const std::filesystem::path& file) {
  if (signature.type != 0x00 && signature.type != 0x01) return false;
  const EVP_MD* md = digestFor(signature.hashAlgorithm);
  if (!md || !key.isRsa()) return false;
  Hasher hasher(md);
  std::ifstream input(file, std::ios::binary);
  if (!input) throw quill::util::IOException("Cannot open " + file.string());
  std::string buffer(16384, '\0');
  TextCanonicalizer text;
  while (input) {
    input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::string_view chunk(buffer.data(), static_cast<size_t>(input.gcount()));
    if (signature.type == 0x01) {
      text.feed(chunk, hasher);
    } else {
      hasher.update(chunk);
    }
  }
  if (input.bad()) throw quill::util::IOException("Cannot read " + file.string());
  hasher.updateTrailer(signature);
  return rsaVerify(key, signature, hasher);
}

bool verifySubkeyBinding(const Signature& signature, const PublicKey& masterKey, const PublicKey& subKey) {
  if (signature.type != 0x18) return false;
  const EVP_MD* md = digestFor(signature.hashAlgorithm);
  if (!md || !masterKey.isRsa()) return false;
  Hasher hasher(md);
  hasher.updateKey(masterKey);
  hasher.updateKey(subKey);
  hasher.updateTrailer(signature);
  return rsaVerify(masterKey, signature, hasher);
}

}  // namespace infra::pgpVerifier
