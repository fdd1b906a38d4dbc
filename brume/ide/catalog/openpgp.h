#pragma once
// The OpenPGP subset that the registry bundle needs: armour, packets, version 4 RSA public keys with
// their subkeys and signatures, and the checks of data and subkey signatures over OpenSSL.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brume::pgp {

class PgpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Armor { Signature, PublicKeyBlock, ArmoredFile };

// The packets' bytes: armoured text (one or more blocks, each of an allowed type) or binary.
std::string dearmor(std::string_view bytes, const std::vector<Armor>& allowed);

// One packet of binary OpenPGP data: its tag, its whole range and its body.
struct PacketSpan {
  int tag;
  size_t begin, end;
  std::string_view body;
};
std::vector<PacketSpan> packet_spans(std::string_view bytes);

struct Signature {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t key_algorithm = 0;
  uint8_t hash_algorithm = 0;
  // Only hashed subpackets count for these three.
  std::optional<uint32_t> creation_time;
  std::optional<uint32_t> key_expiration;
  std::optional<uint8_t> key_flags;
  // Issuers from both areas: they only choose a key, which must then verify the signature.
  std::vector<std::array<uint8_t, 8>> issuer_key_ids;
  std::vector<std::string> issuer_fingerprints;  // v4: 20 bytes
  std::string hashed_trailer;                    // the bytes hashed after the signed data
  std::array<uint8_t, 2> digest_prefix{};
  std::string value;                             // the RSA signature value
  bool interpretable() const { return version == 4; }
};

struct PublicKey {
  uint8_t version = 0;
  uint32_t creation_time = 0;
  uint8_t algorithm = 0;
  std::string modulus, exponent;  // big-endian magnitudes, RSA only
  std::string body;               // the packet body, hashed by fingerprints and bindings
  std::array<uint8_t, 8> key_id{};
  std::string fingerprint;        // v4: 20 bytes
  bool is_rsa() const { return algorithm == 1 || algorithm == 2 || algorithm == 3; }
  size_t modulus_bits() const;
};

struct Subkey {
  PublicKey key;
  std::vector<Signature> signatures;
};

struct Certificate {
  PublicKey primary;
  std::vector<Signature> direct_signatures;  // revocations and direct-key signatures
  size_t user_ids = 0;
  size_t user_attributes = 0;
  std::vector<Subkey> subkeys;
};

std::vector<Signature> read_signatures(std::string_view bytes);
std::vector<Certificate> read_certificates(std::string_view bytes);

std::string key_id_text(const std::array<uint8_t, 8>& id);
std::string hash_name(uint8_t id);
std::string key_algorithm_name(uint8_t id);

// Throws PgpError when the signature does not verify.
void verify_data(const Signature& sig, const PublicKey& key, std::string_view data);
// A binding (0x18) or revocation (0x28) of `subkey` made by `primary`.
void verify_subkey_signature(const Signature& sig, const PublicKey& primary, const PublicKey& subkey);

}  // namespace brume::pgp
