#pragma once
// Accepts a file when a checksum file with exactly one entry names it with its SHA-256 digest and the
// checksum file carries a valid detached signature (PgpSignaturesVerifier). The checksum file is read
// once: its signature is checked over the very bytes that are then parsed.

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "applib/text/pattern.h"
#include "daemon/pgpverifier/pgp_signatures_verifier.h"

namespace infra::pgpVerifier {

class Sha256ChecksumSignatureVerifier {
 public:
  // The whole checksum file: digest, blanks, an optional binary-mode '*', the name, trailing space.
  static constexpr std::string_view kChecksumPattern = "([0-9a-f]{64})[\t ]+\\*?([a-zA-Z0-9_\\-.*]+)\\s*";

  explicit Sha256ChecksumSignatureVerifier(const PgpSignaturesVerifier& pgpSignaturesVerifier)
      : pgpSignaturesVerifier_(pgpSignaturesVerifier), sha256WithFileNameRegex_(std::string(kChecksumPattern)) {}

  void verifyChecksumAndSignature(const std::filesystem::path& file, const std::filesystem::path& detachedSignatureFile,
                                  const std::filesystem::path& checksumFile, const std::string& expectedFileName,
                                  std::istream& untrustedPublicKeyRing, std::istream& trustedMasterKey) const;

  // Verifies the checksum file's signature, then gives the digest it names for `expectedFileName`.
  std::string getHashFromChecksumFile(const std::filesystem::path& detachedSignatureFile,
                                      const std::filesystem::path& checksumFile, const std::string& expectedFileName,
                                      std::istream& untrustedPublicKeyRing, std::istream& trustedMasterKey) const;

  // The SHA-256 digest bytes of a file, read in chunks of 65,536 bytes.
  static std::string getFileDigest(const std::filesystem::path& file);
  static std::string toHexString(std::string_view bytes);

 private:
  const PgpSignaturesVerifier& pgpSignaturesVerifier_;
  app::text::Pattern sha256WithFileNameRegex_;
};

}  // namespace infra::pgpVerifier
