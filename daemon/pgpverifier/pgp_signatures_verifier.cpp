/*
 * Checks a detached signature against an untrusted key bundle and one trusted master key. Both
 * public verify methods wrap their data in a callback and pass it to verifySignatures, which
 * parses the three streams and then takes the signatures one by one: format check, key lookup by
 * ID, key format, binding to the master key, revocation and last the callback over the signed
 * bytes. A signature that drops out before the callback is passed over, while a callback that
 * returns false ends the run with an exception. The check functions hand back an optional message,
 * so callers can log it or throw it.
 */
#include "daemon/pgpverifier/pgp_signatures_verifier.h"

#include <cstdio>

#include "daemon/pgpverifier/input.h"
#include "daemon/pgpverifier/rsa_check.h"

namespace infra::pgpVerifier {
namespace {

using quill::util::IllegalArgumentException;
using quill::util::IllegalStateException;

constexpr const char* kRfcLink = "https://datatracker.ietf.org/doc/html/rfc4880";

// Sixteen hex digits plus the terminator fill the 17 bytes exactly. Leading zeros are dropped, so
// 0x00AB prints as "ab".
std::string lowerHex(uint64_t keyId) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(keyId));
  return text;
}

// The first object of a packet sequence: its first packet after any marker packets.
std::optional<Packet> firstObject(PacketReader& reader) {
  auto packet = reader.next();
  while (packet && packet->tag == kMarkerTag) packet = reader.next();
  return packet;
}

// The signature list that starts with `first`; none when `first` is something else.
std::optional<std::vector<Signature>> signatureList(PacketReader& reader, const std::optional<Packet>& first) {
  if (!first || first->tag != kSignatureTag) return std::nullopt;
  std::vector<Signature> signatures{parseSignature(first->body)};
  // The packet that ends the list has already been taken from the reader, and whatever follows it
  // is ignored.
  while (auto packet = reader.next()) {
    if (packet->tag != kSignatureTag) break;
    signatures.push_back(parseSignature(packet->body));
  }
  return signatures;
}

// The first match in ring order wins when several keys share an ID. The pointer refers into
// `rings`, so it is valid only while that vector lives unchanged.
const PublicKey* findKey(const std::vector<std::vector<PublicKey>>& rings, uint64_t keyId) {
  for (const auto& ring : rings) {
    for (const auto& key : ring) {
      if (key.keyId == keyId) return &key;
    }
  }
  return nullptr;
}

}  // namespace

PublicKey PgpSignaturesVerifier::getTrustedMasterKey(std::istream& input) {
  const std::string bytes = decodeArmor(readWhole(input));
  PacketReader reader(bytes);
  auto packet = reader.next();
  // A sub-key tag passes this test too; the isMaster check after parsing decides whether the key
  // may serve as master.
  if (!packet || (packet->tag != kPublicKeyTag && packet->tag != kPublicSubkeyTag)) {
    throw PgpFormatException("Trusted master key stream holds no public key packet");
  }
  // Exactly one packet is allowed, so an armoured block with a user ID or signature after the key
  // is refused before the key is parsed.
  if (!reader.atEnd()) throw IllegalStateException("Some leftovers in the stream after reading PublicKeyPacket");
  PublicKey key = parsePublicKey(*packet);
  if (!key.isMaster) throw IllegalArgumentException("Key " + toKeyIdString(key.keyId) + " must be a master key");
  assertPublicKeyFormat(key);
  return key;
}

std::vector<Signature> PgpSignaturesVerifier::getSignaturesFromFile(std::istream& input) {
  const std::string bytes = decodeArmoredOrBinary(readWhole(input));
  // The reader keeps a view into `bytes` rather than a copy, so the string must outlive it. The
  // same holds for `inner` and its reader below.
  PacketReader reader(bytes);
  const auto first = firstObject(reader);
  // Input that holds nothing but marker packets ends here as well.
  if (!first) throw IllegalStateException("PGP signature stream is empty");
  // Compression is unwrapped one level only: a compressed packet inside `inner` is no signature
  // list and throws.
  if (first->tag == kCompressedTag) {
    const std::string inner = decompress(first->body);
    PacketReader innerReader(inner);
    if (auto list = signatureList(innerReader, firstObject(innerReader))) return *list;
    throw PgpFormatException("Compressed data holds no signature list");
  }
  if (auto list = signatureList(reader, first)) return *list;
  throw PgpFormatException("Expected a signature list, found packet " + std::to_string(first->tag));
}

std::optional<std::string> PgpSignaturesVerifier::checkPublicKeyFormat(const PublicKey& key) {
  if (key.version != 4) {
    return "Only PGP Public Keys version 4 are supported. Key ID = " + lowerHex(key.keyId);
  }
  // Both bounds are inclusive: 2048 bits pass, 2047 do not.
  if (key.bitStrength < 2048 || key.bitStrength > 100000) {
    return "Only PGP Public Keys bits >= 2048. Key ID = " + lowerHex(key.keyId);
  }
  return std::nullopt;
}

void PgpSignaturesVerifier::assertPublicKeyFormat(const PublicKey& key) {
  if (auto message = checkPublicKeyFormat(key)) throw IllegalStateException(*message);
}

// Also applied to binding signatures, not just to those over the data. The accepted hash numbers
// must stay within what digestFor in rsa_check.cpp knows, or the RSA check would be unusable and
// return false.
std::optional<std::string> PgpSignaturesVerifier::checkSignatureFormat(const Signature& sig) {
  if (sig.hashAlgorithm != 8 && sig.hashAlgorithm != 9 && sig.hashAlgorithm != 10) {
    return std::string("Only hashAlgorithms SHA256/384/512 are supported. See ") + kRfcLink + "#section-9.4";
  }
  // Stricter than the RSA check itself, which would also take algorithm 3.
  if (sig.keyAlgorithm != 1) {
    return std::string("Only keyAlgorithm = 1 (RSA (Encrypt or Sign)) is supported. See ") + kRfcLink + "#section-9.1";
  }
  return std::nullopt;
}

// Tests one bit of the flags: 0x03 has it set and passes, 0x0C does not. A signature without key
// flags counts as 0 and so never marks a signing key.
bool PgpSignaturesVerifier::isSignKey(const Signature& signature) {
  return (signature.keyFlags.value_or(0) & 0x02) != 0;
}

bool PgpSignaturesVerifier::isSubKeyForSigning(const PublicKey& subKey, const PublicKey& masterKey) const {
  if (!masterKey.isMaster) throw IllegalArgumentException("Key " + toKeyIdString(masterKey.keyId) + " must be a master key");
  // When the bundle lookup finds a primary key, this throw leaves verifySignatures altogether
  // instead of moving on to the next signature.
  if (subKey.isMaster) throw IllegalArgumentException("Key " + toKeyIdString(subKey.keyId) + " must be a sub key");
  for (const auto& binding : subKey.signatures) {
    // The issuer ID only selects candidates; the proof is the RSA check with the master key at the
    // end of the loop body.
    if (binding.type != 0x18 || binding.issuerKeyId != masterKey.keyId) continue;
    if (!isSignKey(binding)) continue;
    if (auto message = checkSignatureFormat(binding)) {
      logger_.info("Signature for key '" + toKeyIdString(subKey.keyId) + "' was skipped: " + *message);
      continue;
    }
    // One valid binding is enough. A binding that fails does not reject the sub-key, since a later
    // one may still verify.
    if (verifySubkeyBinding(binding, masterKey, subKey)) return true;
  }
  return false;
}

bool PgpSignaturesVerifier::isRevoked(const PublicKey& subKey, const Signature& signature) {
  for (const auto& candidate : subKey.signatures) {
    // Equal times count as revoked: a revocation at 1000 rules out a signature made at 1000 but
    // not one made at 999.
    if (candidate.type == 0x28 && candidate.creationTime <= signature.creationTime) return true;
  }
  return false;
}

std::string PgpSignaturesVerifier::toKeyIdString(uint64_t keyId) {
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(keyId));
  return text;
}

void PgpSignaturesVerifier::verifySignature(const std::filesystem::path& file, std::istream& detachedSignatureInputStream,
                                            std::istream& untrustedPublicKeyBundleInputStream,
                                            std::istream& trustedMasterKeyInputStream) const {
  // Each usable check opens and reads the file again, so its bytes are never held in memory as a
  // whole.
  const auto checkFile = [&](const Signature& signature, const PublicKey& key) {
    return verifyDocumentSignature(signature, key, file);
  };
  verifySignatures(checkFile, file, detachedSignatureInputStream, untrustedPublicKeyBundleInputStream,
                   trustedMasterKeyInputStream);
}

void PgpSignaturesVerifier::verifySignatureOfContent(std::string_view content, const std::filesystem::path& file,
                                                     std::istream& detachedSignatureInputStream,
                                                     std::istream& untrustedPublicKeyBundleInputStream,
                                                     std::istream& trustedMasterKeyInputStream) const {
  // The view is not copied, so the caller's bytes must stay alive until this returns.
  const auto checkContent = [&](const Signature& signature, const PublicKey& key) {
    return verifyDocumentSignature(signature, key, content);
  };
  verifySignatures(checkContent, file, detachedSignatureInputStream, untrustedPublicKeyBundleInputStream,
                   trustedMasterKeyInputStream);
}

void PgpSignaturesVerifier::verifySignatures(const DocumentCheck& checkDocument, const std::filesystem::path& file,
                                             std::istream& detachedSignatureInputStream,
                                             std::istream& untrustedPublicKeyBundleInputStream,
                                             std::istream& trustedMasterKeyInputStream) const {
  // All three inputs are parsed before the first check, so malformed keys throw before any
  // document byte is hashed.
  const std::vector<Signature> signatures = getSignaturesFromFile(detachedSignatureInputStream);
  const auto rings = parseKeyRings(readWhole(untrustedPublicKeyBundleInputStream));
  const PublicKey masterKey = getTrustedMasterKey(trustedMasterKeyInputStream);
  bool verified = false;
  for (const auto& signature : signatures) {
    if (auto message = checkSignatureFormat(signature)) {
      logger_.info("Signature skipped: " + *message);
      continue;
    }
    const PublicKey* key = findKey(rings, signature.issuerKeyId);
    if (!key) continue;
    if (auto message = checkPublicKeyFormat(*key)) {
      logger_.info("Key skipped: " + *message);
      continue;
    }
    // The step that ties the untrusted bundle to the master key; without it, any key in the bundle
    // could vouch for the data.
    if (!isSubKeyForSigning(*key, masterKey)) continue;
    if (isRevoked(*key, signature)) {
      logger_.info("Key (ID:" + toKeyIdString(key->keyId) + ") was revoked before signature timestamp");
      continue;
    }
    // A false result throws even if an earlier signature verified. It also covers signature types
    // other than 0x00 and 0x01, which the document check turns down.
    if (!checkDocument(signature, *key)) {
      throw IllegalStateException("Signature verification failed for " + file.string());
    }
    verified = true;
  }
  // Skipped signatures leave `verified` false, so a list in which each one was skipped fails here
  // rather than passing silently.
  if (!verified) throw IllegalStateException("No keys matched signature for " + file.string());
}

}  // namespace infra::pgpVerifier
