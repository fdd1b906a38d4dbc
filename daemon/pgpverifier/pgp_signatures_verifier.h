#pragma once
// Decides whether a file carries a valid detached OpenPGP signature by a signing sub-key that a
// trusted master key has certified. The key bundle is untrusted: it can only add sub-keys that the
// master key has bound for signing. Only RSA signatures over SHA-256/384/512 by version 4 keys of
// 2,048 to 100,000 bits count; RSA moduli above what OpenSSL accepts (16,384 bits) never verify.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pgpverifier/packets.h"

namespace infra::pgpVerifier {

class PgpSignaturesVerifierLogger {
 public:
  virtual ~PgpSignaturesVerifierLogger() = default;
  virtual void info(const std::string& message) = 0;
};

class PgpSignaturesVerifier {
 public:
  explicit PgpSignaturesVerifier(PgpSignaturesVerifierLogger& logger) : logger_(logger) {}

  // Returns when at least one signature verified and none failed; throws otherwise.
  void verifySignature(const std::filesystem::path& file, std::istream& detachedSignatureInputStream,
                       std::istream& untrustedPublicKeyBundleInputStream, std::istream& trustedMasterKeyInputStream) const;
  // The same over `content`, a file's bytes already read whole; `file` names them in messages.
  void verifySignatureOfContent(std::string_view content, const std::filesystem::path& file,
                                std::istream& detachedSignatureInputStream,
                                std::istream& untrustedPublicKeyBundleInputStream,
                                std::istream& trustedMasterKeyInputStream) const;

  // An armoured block that holds exactly one version 4 primary public-key packet.
  static PublicKey getTrustedMasterKey(std::istream& input);
  // A signature list, armoured or binary, optionally inside one compressed-data packet.
  static std::vector<Signature> getSignaturesFromFile(std::istream& input);

  static std::optional<std::string> checkPublicKeyFormat(const PublicKey& key);
  static void assertPublicKeyFormat(const PublicKey& key);
  static std::optional<std::string> checkSignatureFormat(const Signature& sig);

  // True when `masterKey` has bound `subKey` for signing with a valid sub-key binding signature.
  bool isSubKeyForSigning(const PublicKey& subKey, const PublicKey& masterKey) const;
  // A sub-key revocation dated at or before the data signature, whoever made it.
  static bool isRevoked(const PublicKey& subKey, const Signature& signature);
  static bool isSignKey(const Signature& signature);
  static std::string toKeyIdString(uint64_t keyId);

 private:
  // Whether a signature by an accepted key covers the signed bytes.
  using DocumentCheck = std::function<bool(const Signature&, const PublicKey&)>;
  void verifySignatures(const DocumentCheck& checkDocument, const std::filesystem::path& file,
                        std::istream& detachedSignatureInputStream, std::istream& untrustedPublicKeyBundleInputStream,
                        std::istream& trustedMasterKeyInputStream) const;

  PgpSignaturesVerifierLogger& logger_;
};

}  // namespace infra::pgpVerifier
