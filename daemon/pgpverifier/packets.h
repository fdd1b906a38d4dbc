#pragma once
// The OpenPGP packet layer the verifier needs: armour, packet framing, compressed data, public-key
// and signature packets. Every length is checked against the bytes that are left before anything is
// allocated for it, and compressed data inflates under a fixed cap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/base/errors.h"

namespace infra::pgpVerifier {

// Input that is no well-formed OpenPGP data of the expected kind.
QUILL_DECLARE_ERROR(PgpFormatException, quill::util::Error);

inline constexpr size_t kMaxInflatedBytes = 1 << 20;

enum PacketTag : int {
  kSignatureTag = 2,
  kPublicKeyTag = 6,
  kCompressedTag = 8,
  kMarkerTag = 10,
  kTrustTag = 12,
  kUserIdTag = 13,
  kPublicSubkeyTag = 14,
  kUserAttributeTag = 17,
};

struct Packet {
  int tag = 0;
  std::string body;
};

// The bytes of an armoured block: its "-----BEGIN PGP" line, optional header lines, an empty line,
// the base64 body, an optional CRC-24 line (checked when present) and the "-----END PGP" line.
std::string decodeArmor(std::string_view text);
// Binary data starts with a packet header (its top bit set); anything else is read as armour.
std::string decodeArmoredOrBinary(std::string_view bytes);

// Reads big-endian fields from a byte range and fails instead of reading past its end.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}
  bool atEnd() const { return at_ >= bytes_.size(); }
  size_t position() const { return at_; }
  uint32_t byte() { return static_cast<uint8_t>(take(1)[0]); }
  uint32_t number(int width);
  std::string_view take(size_t count);
  std::string_view rest() { return take(bytes_.size() - at_); }
  // A multiprecision integer: its bit count in two bytes, then the bytes that hold it.
  std::string_view mpi();

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

class PacketReader {
 public:
  explicit PacketReader(std::string_view bytes) : cursor_(bytes) {}
  bool atEnd() const { return cursor_.atEnd(); }
  // The next packet; none at the end of the input.
  std::optional<Packet> next();

 private:
  ByteCursor cursor_;
};

// The content of a compressed-data packet (uncompressed, ZIP, ZLIB or BZip2).
std::string decompress(std::string_view body);

// A version 2, 3 or 4 public key or sub-key and the signatures that follow it in its ring.
struct Signature;
struct PublicKey {
  int version = 0;
  int algorithm = 0;
  bool isMaster = false;
  uint64_t keyId = 0;
  int bitStrength = 0;
  // 0x99, the packet body's length in two bytes, then the body: what the fingerprint and key bindings hash.
  std::string hashedForm;
  std::string rsaModulus;         // big-endian, RSA keys only
  std::string rsaExponent;
  std::vector<Signature> signatures;  // attached directly to this key

  bool isRsa() const { return algorithm == 1 || algorithm == 2 || algorithm == 3; }
};

struct Signature {
  int version = 0;
  int type = 0;
  int keyAlgorithm = 0;
  int hashAlgorithm = 0;
  uint64_t issuerKeyId = 0;  // 0 when the signature names no issuer
  int64_t creationTime = 0;  // seconds since 1970
  std::optional<uint32_t> keyFlags;  // from the hashed area only
  std::string hashedPart;    // v4: version to the end of the hashed subpackets; v3: type and time
  std::string rsaValue;      // the RSA signature value, big-endian
};

PublicKey parsePublicKey(const Packet& packet);
Signature parseSignature(std::string_view body);

// Key rings: a public-key packet, then its user IDs, sub-keys and signatures.
std::vector<std::vector<PublicKey>> parseKeyRings(std::string_view bytes);

}  // namespace infra::pgpVerifier
