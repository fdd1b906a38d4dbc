/*
 * Ties a file to a signed checksum entry. The checksum text is read into memory, its signature is
 * verified, and only then is it matched against the pattern and its name compared; the digest it
 * gives is held against the one computed from the file. A mismatch at any of these steps throws,
 * so a normal return of verifyChecksumAndSignature means that they all held.
 */
#include "daemon/pgpverifier/sha256_checksum_signature_verifier.h"

#include <openssl/evp.h>

#include <memory>

#include "daemon/pgpverifier/input.h"

namespace infra::pgpVerifier {

using quill::util::IllegalStateException;

std::string Sha256ChecksumSignatureVerifier::getHashFromChecksumFile(const std::filesystem::path& detachedSignatureFile,
                                                                     const std::filesystem::path& checksumFile,
                                                                     const std::string& expectedFileName,
                                                                     std::istream& untrustedPublicKeyRing,
                                                                     std::istream& trustedMasterKey) const {
  std::ifstream signature = openInput(detachedSignatureFile);
  std::ifstream input = openInput(checksumFile);
  const std::string text = readWhole(input);
  // Must come before the parsing: it throws unless the signature holds, so nothing below works on
  // unverified text.
  pgpSignaturesVerifier_.verifySignatureOfContent(text, checksumFile, signature, untrustedPublicKeyRing, trustedMasterKey);
  // The match must span the whole text, so a second entry makes it fail, while a final newline is
  // fine.
  const auto match = sha256WithFileNameRegex_.matchEntire(text);
  if (!match) {
    throw IllegalStateException("Checksum file does not match regex '" + std::string(kChecksumPattern) + "': ~~~" + text +
                                "~~~");
  }
  // Groups count from the first parenthesis here: 0 is the digest, 1 the name. Both are mandatory
  // in the pattern, so a match always fills them. The binary-mode star stays outside, so an entry
  // ending in " *tool.zip" yields "tool.zip".
  const std::string& name = *match->groups[1];
  if (name != expectedFileName) {
    throw IllegalStateException("Expected file name '" + expectedFileName + "', but got '" + name +
                                "' in checksum file: ~~~" + text + "~~~");
  }
  return *match->groups[0];
}

std::string Sha256ChecksumSignatureVerifier::getFileDigest(const std::filesystem::path& file) {
  std::ifstream input = openInput(file);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  forEachPiece(input, 65536, "Cannot read " + file.string(),
               [&](std::string_view piece) { EVP_DigestUpdate(context.get(), piece.data(), piece.size()); });
  // The buffer has room for OpenSSL's largest digest and is then cut to the size reported, 32
  // bytes for SHA-256.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &size);
  digest.resize(size);
  return digest;
}

// Lower case matters, because the result is compared as text with a digest that the pattern
// accepts in lower case only.
std::string Sha256ChecksumSignatureVerifier::toHexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. 0xAB
    // gives index 10, then 11, hence "ab".
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 0xf];
  }
  return out;
}

void Sha256ChecksumSignatureVerifier::verifyChecksumAndSignature(const std::filesystem::path& file,
                                                                 const std::filesystem::path& detachedSignatureFile,
                                                                 const std::filesystem::path& checksumFile,
                                                                 const std::string& expectedFileName,
                                                                 std::istream& untrustedPublicKeyRing,
                                                                 std::istream& trustedMasterKey) const {
  // The file is hashed only after the checksum file has been accepted. `expectedFileName` is
  // compared with the entry and not with `file`, which may be stored under another name.
  const std::string expected =
      getHashFromChecksumFile(detachedSignatureFile, checksumFile, expectedFileName, untrustedPublicKeyRing, trustedMasterKey);
  const std::string actual = toHexString(getFileDigest(file));
  if (actual != expected) {
    throw IllegalStateException("Failed to verify SHA-256 checksum for " + file.string() + "\n\nThe actual value is " +
                                actual + ",\nbut " + expected + " was expected");
  }
}

}  // namespace infra::pgpVerifier
