/*
 * Reads OpenPGP armour, packets, keys and signatures, and checks RSA signatures with OpenSSL's
 * digests and big numbers. Armoured input is first reduced to binary, which is split into packets
 * whose bodies are parsed into signatures or certificates. Parsing proves nothing: a signature
 * counts only after one of the verify functions returns without throwing. These rebuild the hashed
 * bytes, ending with the trailer saved while parsing, and compare the RSA result with the full
 * expected block. Malformed input is reported as PgpError.
 */
#include "brume/ide/catalog/openpgp.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace brume::pgp {
namespace {

using Bytes = std::string_view;

// The three readers do no bounds check of their own; callers must first establish the range with
// need().
uint8_t u8(Bytes b, size_t at) { return static_cast<uint8_t>(b[at]); }
uint32_t be16(Bytes b, size_t at) { return static_cast<uint32_t>(u8(b, at)) << 8 | u8(b, at + 1); }
uint32_t be32(Bytes b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

void need(Bytes b, size_t at, size_t n, const char* what) {
  // Written as a subtraction because at + n could wrap around for a huge length, whereas b.size()
  // - at cannot once the first test has passed.
  if (at > b.size() || n > b.size() - at) throw PgpError(std::string("truncated ") + what);
}

// ---- armour ----

uint32_t crc24(Bytes data) {
  // The CRC-24 of OpenPGP armour with its standard start value and polynomial. The register is
  // kept in 32 bits, and a bit shifted out to position 24 triggers the reduction.
  uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= static_cast<uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean += c;
  // EVP_DecodeBlock works on whole groups of four characters, so the length is checked once
  // whitespace is gone.
  if (clean.size() % 4 != 0) throw PgpError("the armour's base64 has a length that is no multiple of 4");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw PgpError("the armour holds invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes. For "TQ==" it returns 3, and the two padding
  // characters reduce the result to the one real byte.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad = clean.size() >= 2 && clean[clean.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<Armor> armor_type(std::string_view label) {
  if (label == "PGP SIGNATURE") return Armor::Signature;
  if (label == "PGP PUBLIC KEY BLOCK") return Armor::PublicKeyBlock;
  if (label == "PGP ARMORED FILE") return Armor::ArmoredFile;
  return std::nullopt;
}

// ---- packets ----

using Packet = PacketSpan;

// Splits the data into consecutive packets in both the old and the new header format. The bodies
// are views into `b`, so the input must outlive the result. Each length is checked against the
// remaining bytes before the body is taken.
std::vector<Packet> split_packets(Bytes b) {
  std::vector<Packet> packets;
  size_t at = 0;
  while (at < b.size()) {
    const size_t begin = at;
    const uint8_t head = u8(b, at++);
    // The top bit is set in every packet header. dearmor() relies on the same bit to tell binary
    // data from armour.
    if ((head & 0x80) == 0) throw PgpError("invalid packet header at byte " + std::to_string(at - 1));
    int tag;
    size_t length;
    if (head & 0x40) {
      tag = head & 0x3f;
      need(b, at, 1, "packet length");
      const uint8_t o = u8(b, at++);
      if (o < 192) {
        length = o;
      } else if (o < 224) {
        need(b, at, 1, "packet length");
        // Two-byte lengths start where one-byte lengths end: the bytes 193 and 16 give (1 << 8) +
        // 16 + 192 = 464.
        length = ((o - 192u) << 8) + u8(b, at++) + 192u;
      } else if (o == 255) {
        need(b, at, 4, "packet length");
        length = be32(b, at);
        at += 4;
      } else {
        throw PgpError("partial body lengths are not supported in key and signature packets");
      }
    } else {
      tag = (head >> 2) & 0x0f;
      switch (head & 3) {
        case 0: need(b, at, 1, "packet length"); length = u8(b, at); at += 1; break;
        case 1: need(b, at, 2, "packet length"); length = be16(b, at); at += 2; break;
        case 2: need(b, at, 4, "packet length"); length = be32(b, at); at += 4; break;
        // Old-format length type 3 gives no length, so the packet takes all the remaining bytes.
        default: length = b.size() - at;
      }
    }
    need(b, at, length, "packet body");
    packets.push_back({tag, begin, at + length, b.substr(at, length)});
    at += length;
  }
  return packets;
}

// A multiprecision integer: its magnitude without leading zeros.
std::string read_mpi(Bytes b, size_t& at) {
  need(b, at, 2, "MPI");
  const size_t bits = be16(b, at);
  at += 2;
  // The prefix counts bits, not bytes: 17 bits occupy 3 bytes. `at` moves past the number, so
  // consecutive calls read consecutive numbers.
  const size_t len = (bits + 7) / 8;
  need(b, at, len, "MPI");
  std::string_view v = b.substr(at, len);
  at += len;
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  return std::string(v);
}

// Hashes the parts in order as if they were one string. After a failed step `ok` stays false and
// the later OpenSSL calls are skipped.
std::string digest(const char* name, std::initializer_list<Bytes> parts) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!md) throw PgpError(std::string("the digest ") + name + " is not available");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  if (!ok) throw PgpError("the digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// The form in which a key is hashed: 0x99, the body length in two big-endian bytes, then the body.
// Fingerprints and subkey signatures both depend on these exact bytes.
std::string key_frame(const PublicKey& key) {
  std::string frame = "\x99";
  frame += static_cast<char>(key.body.size() >> 8);
  frame += static_cast<char>(key.body.size() & 0xff);
  return frame + key.body;
}

PublicKey parse_key(Bytes b) {
  PublicKey key;
  key.body.assign(b);
  need(b, 0, 1, "key version");
  key.version = u8(b, 0);
  // Keys of other versions keep only their body and version. Their algorithm stays 0, so is_rsa()
  // is false and verify_rsa() refuses them.
  if (key.version != 4) return key;
  need(b, 1, 5, "key header");
  key.creation_time = be32(b, 1);
  key.algorithm = u8(b, 5);
  // Needs `algorithm`, set just above. Keys of other algorithms still get a fingerprint and key id
  // but have no modulus.
  if (key.is_rsa()) {
    size_t at = 6;
    key.modulus = read_mpi(b, at);
    key.exponent = read_mpi(b, at);
  }
  key.fingerprint = digest("SHA1", {key_frame(key)});
  // A version 4 key id is the last 8 of the fingerprint's 20 bytes, hence offset 12.
  std::memcpy(key.key_id.data(), key.fingerprint.data() + 12, 8);
  return key;
}

// Reads one subpacket area into `sig`. Only the hashed area is covered by the signature, so from
// the unhashed one nothing but issuer hints is taken. When a single-valued field is repeated, the
// last one wins.
void read_subpackets(Bytes area, bool hashed, Signature& sig) {
  size_t at = 0;
  while (at < area.size()) {
    const uint8_t o = u8(area, at++);
    size_t len;
    if (o < 192) {
      len = o;
    } else if (o < 255) {
      // Unlike in packet headers, first bytes 224 to 254 are ordinary two-byte lengths here; there
      // are no partial lengths.
      need(area, at, 1, "subpacket length");
      len = ((o - 192u) << 8) + u8(area, at++) + 192u;
    } else {
      need(area, at, 4, "subpacket length");
      len = be32(area, at);
      at += 4;
    }
    // The length includes the type byte, so it is at least 1. This check also keeps len - 1 below
    // from wrapping.
    if (len == 0) throw PgpError("empty signature subpacket");
    need(area, at, len, "signature subpacket");
    // The top bit is the critical flag, not part of the type.
    const uint8_t type = u8(area, at) & 0x7f;
    Bytes data = area.substr(at + 1, len - 1);
    at += len;
    if (type == 16 && data.size() == 8) {
      std::array<uint8_t, 8> id;
      std::memcpy(id.data(), data.data(), 8);
      sig.issuer_key_ids.push_back(id);
    } else if (type == 33 && data.size() >= 2) {
      // The first byte is the version of the issuing key; the fingerprint follows it.
      sig.issuer_fingerprints.emplace_back(data.substr(1));
    } else if (!hashed) {
      continue;
    } else if (type == 2 && data.size() == 4) {
      sig.creation_time = be32(data, 0);
    } else if (type == 9 && data.size() == 4) {
      sig.key_expiration = be32(data, 0);
    } else if (type == 27 && !data.empty()) {
      sig.key_flags = u8(data, 0);
    }
  }
}

// Parses a version 4 body: six fixed bytes, the hashed area, the unhashed area, two digest bytes
// and the signature value. Other versions return with only `version` set, and signature_hash()
// later refuses them, so one such signature does not stop the reading of the others.
Signature parse_signature(Bytes b) {
  Signature sig;
  need(b, 0, 1, "signature version");
  sig.version = u8(b, 0);
  if (sig.version != 4) return sig;
  need(b, 1, 5, "signature header");
  sig.type = u8(b, 1);
  sig.key_algorithm = u8(b, 2);
  sig.hash_algorithm = u8(b, 3);
  const size_t hashed_len = be16(b, 4);
  // The extra 2 covers the length field of the unhashed area, which is read next.
  need(b, 6, hashed_len + 2, "hashed subpackets");
  read_subpackets(b.substr(6, hashed_len), true, sig);
  const size_t unhashed_at = 6 + hashed_len;
  const size_t unhashed_len = be16(b, unhashed_at);
  // Here the extra 2 covers the digest prefix after the area.
  need(b, unhashed_at + 2, unhashed_len + 2, "unhashed subpackets");
  read_subpackets(b.substr(unhashed_at + 2, unhashed_len), false, sig);
  size_t at = unhashed_at + 2 + unhashed_len;
  sig.digest_prefix = {u8(b, at), u8(b, at + 1)};
  at += 2;
  // For other algorithms the value stays empty, and verify_rsa() refuses them.
  if (sig.key_algorithm == 1) sig.value = read_mpi(b, at);
  // The trailer is the body up to the end of the hashed area, then 04 FF and that part's length in
  // four big-endian bytes. With 29 bytes of hashed subpackets the length is 35, written 00 00 00
  // 23.
  sig.hashed_trailer.assign(b.substr(0, 6 + hashed_len));
  const uint32_t n = static_cast<uint32_t>(6 + hashed_len);
  sig.hashed_trailer += std::string("\x04\xff", 2);
  for (int shift = 24; shift >= 0; shift -= 8) sig.hashed_trailer += static_cast<char>((n >> shift) & 0xff);
  return sig;
}

// The digests accepted for verification, by OpenSSL name. A null result makes signature_hash()
// throw, so hash_name() can name more algorithms than are accepted.
const char* digest_name(uint8_t id) {
  switch (id) {
    case 2: return "SHA1";
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    case 11: return "SHA224";
    default: return nullptr;
  }
}

// The DER prefix that PKCS#1 v1.5 puts before the hash. An id other than 2, 8, 9 or 10 is treated
// as SHA224, so it must first have passed digest_name(), as it has once signature_hash() returned.
std::string digest_info(uint8_t id) {
  static const unsigned char sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const unsigned char sha2[] = {0x30, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x00, 0x05, 0x00, 0x04, 0x00};
  if (id == 2) return std::string(reinterpret_cast<const char*>(sha1), sizeof sha1);
  std::string info(reinterpret_cast<const char*>(sha2), sizeof sha2);
  const unsigned char oid_last = id == 8 ? 1 : id == 9 ? 2 : id == 10 ? 3 : 4;
  const unsigned char hash_len = id == 8 ? 32 : id == 9 ? 48 : id == 10 ? 64 : 28;
  // The sequence covers everything after its first two bytes: 17 bytes of prefix plus the hash.
  // For SHA256 that is 17 + 32 = 49.
  info[1] = static_cast<char>(17 + hash_len);
  info[14] = static_cast<char>(oid_last);
  info[18] = static_cast<char>(hash_len);
  return info;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn(std::string_view magnitude) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), static_cast<int>(magnitude.size()), nullptr),
               BN_free);
}

// RSA with PKCS#1 v1.5 by modular exponentiation, for moduli of any size the catalog admits.
void verify_rsa(const Signature& sig, const PublicKey& key, const std::string& hash) {
  if (!key.is_rsa() || key.modulus.empty()) throw PgpError("the key is no RSA key");
  if (sig.key_algorithm != 1) throw PgpError("the signature is no RSA signature");
  // A quick comparison that gives a clearer message for wrong data. Two matching bytes prove
  // nothing, and the RSA check still follows.
  if (static_cast<uint8_t>(hash[0]) != sig.digest_prefix[0] || static_cast<uint8_t>(hash[1]) != sig.digest_prefix[1])
    throw PgpError("the digest does not match the signature's digest prefix");
  BnPtr n = bn(key.modulus), e = bn(key.exponent), s = bn(sig.value), m(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!n || !e || !s || !m || !ctx) throw PgpError("out of memory");
  // An RSA signature value must lie below the modulus; without this test s and s + n would give
  // the same result.
  if (BN_cmp(s.get(), n.get()) >= 0) throw PgpError("the signature value is not below the modulus");
  if (BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) throw PgpError("the RSA operation failed");
  const size_t k = key.modulus.size();
  std::string em(k, '\0');
  // Pads on the left to the modulus length. A plain conversion would drop the leading zero byte
  // and shift the whole block.
  if (BN_bn2binpad(m.get(), reinterpret_cast<unsigned char*>(em.data()), static_cast<int>(k)) < 0)
    throw PgpError("the RSA operation failed");
  const std::string t = digest_info(sig.hash_algorithm) + hash;
  // The 11 bytes are 00 01, at least eight FF bytes and the 00 separator.
  if (k < t.size() + 11) throw PgpError("the modulus is too short for the digest");
  // Builds the one valid block and compares it whole, so no padding has to be parsed and no stray
  // byte goes unnoticed. For a 2048-bit modulus and SHA256, k is 256 and t is 19 + 32 = 51 bytes,
  // which leaves 202 bytes of FF.
  std::string expected(k, '\xff');
  expected[0] = '\0';
  expected[1] = '\x01';
  expected[k - t.size() - 1] = '\0';
  expected.replace(k - t.size(), t.size(), t);
  if (CRYPTO_memcmp(em.data(), expected.data(), k) != 0) throw PgpError("the RSA signature does not verify");
}

// Hashes the signed parts followed by the signature's own trailer, which binds its type,
// algorithms and hashed subpackets to the data. Rejecting unknown versions and digests here keeps
// them from reaching verify_rsa().
std::string signature_hash(const Signature& sig, std::initializer_list<Bytes> parts) {
  if (!sig.interpretable()) throw PgpError("the signature version " + std::to_string(sig.version) + " is not supported");
  const char* name = digest_name(sig.hash_algorithm);
  if (!name) throw PgpError("the hash algorithm " + hash_name(sig.hash_algorithm) + " is not supported");
  std::vector<Bytes> all(parts);
  all.push_back(sig.hashed_trailer);
  const EVP_MD* md = EVP_get_digestbyname(name);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (Bytes p : all) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  if (!ok) throw PgpError("the digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

// The bodies point into `bytes`, which must outlive the spans.
std::vector<PacketSpan> packet_spans(std::string_view bytes) { return split_packets(bytes); }

// Relies on read_mpi() having removed leading zeros. A 256-byte modulus starting with 0x80 gives
// 255 * 8 + 8 = 2048.
size_t PublicKey::modulus_bits() const {
  if (modulus.empty()) return 0;
  size_t bits = (modulus.size() - 1) * 8;
  for (unsigned v = static_cast<uint8_t>(modulus[0]); v; v >>= 1) ++bits;
  return bits;
}

std::string dearmor(std::string_view bytes, const std::vector<Armor>& allowed) {
  size_t first = 0;
  while (first < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[first]))) ++first;
  // Empty or blank input yields no packets and is no error.
  if (first == bytes.size()) return {};
  // Armour is ASCII, so a set top bit marks binary data. `allowed` is not consulted in that case.
  if (static_cast<uint8_t>(bytes[first]) & 0x80) return std::string(bytes);
  std::string out;
  std::vector<std::string_view> lines;
  // The <= adds a last empty line when the text ends in a line break; empty lines between blocks
  // are skipped.
  for (size_t at = 0; at <= bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    lines.push_back(trim(bytes.substr(at, end - at)));
    at = end + 1;
  }
  size_t i = 0;
  bool any = false;
  while (i < lines.size()) {
    if (lines[i].empty()) { ++i; continue; }
    constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
    if (!lines[i].starts_with(begin) || !lines[i].ends_with(dashes) || lines[i].size() < begin.size() + dashes.size())
      throw PgpError("the data is neither binary OpenPGP nor an armoured block");
    const std::string_view label = lines[i].substr(begin.size(), lines[i].size() - begin.size() - dashes.size());
    const auto type = armor_type(label);
    if (!type) throw PgpError("unknown armour type " + std::string(label));
    bool ok = false;
    for (Armor a : allowed) ok = ok || a == *type;
    if (!ok) throw PgpError("unexpected armour block type " + std::string(label));
    ++i;
    // Header lines, then an empty line.
    size_t h = i;
    while (h < lines.size() && lines[h].find(": ") != std::string_view::npos) ++h;
    // Without the empty line, i stays where it was and the lines are read as body.
    if (h < lines.size() && lines[h].empty()) i = h + 1;
    std::string body;
    std::optional<std::string> checksum;
    // The end line must repeat the label of the begin line. Any other line starting with five
    // dashes means that the block was cut short.
    const std::string end = "-----END " + std::string(label) + "-----";
    for (;; ++i) {
      if (i >= lines.size()) throw PgpError("the armour block " + std::string(label) + " has no end line");
      if (lines[i] == end) break;
      if (lines[i].starts_with("-----")) throw PgpError("the armour block " + std::string(label) + " has no end line");
      if (lines[i].starts_with("=")) checksum = std::string(lines[i].substr(1));
      else if (!checksum) body += lines[i];
      else throw PgpError("the armour has data after its checksum");
    }
    ++i;
    std::string data = base64_decode(body);
    // The checksum is optional; when given, it is three big-endian bytes over the decoded data,
    // not over the base64 text.
    if (checksum) {
      const std::string sum = base64_decode(*checksum);
      if (sum.size() != 3) throw PgpError("the armour checksum is malformed");
      const uint32_t crc = static_cast<uint32_t>(static_cast<uint8_t>(sum[0])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(sum[1])) << 8 | static_cast<uint8_t>(sum[2]);
      if (crc != crc24(data)) throw PgpError("the armour checksum does not match");
    }
    // The packets of several blocks are joined in order, as if they had come in one block.
    out += data;
    any = true;
  }
  if (!any) throw PgpError("the armour holds no block");
  return out;
}

// Keeps the signatures in input order and verifies none of them. Any packet other than a signature
// or a marker refuses the whole input.
std::vector<Signature> read_signatures(std::string_view bytes) {
  std::vector<Signature> out;
  for (const Packet& p : split_packets(bytes)) {
    if (p.tag == 10) continue;  // marker
    if (p.tag != 2) throw PgpError("unexpected packet tag " + std::to_string(p.tag) + " among signatures");
    out.push_back(parse_signature(p.body));
  }
  return out;
}

// Groups a flat packet sequence into certificates, where a packet belongs to what came before it.
// A public key packet starts a certificate, a subkey packet starts a subkey, and signatures go to
// the latest subkey if there is one. No signature is verified here.
std::vector<Certificate> read_certificates(std::string_view bytes) {
  std::vector<Certificate> certs;
  bool after_user = false;
  for (const Packet& p : split_packets(bytes)) {
    if (p.tag == 6) {
      certs.push_back(Certificate{parse_key(p.body), {}, 0, 0, {}});
      after_user = false;
      continue;
    }
    if (p.tag == 10 || p.tag == 12) continue;  // marker, trust
    if (certs.empty()) throw PgpError("the key ring does not begin with a public key packet");
    // Used only within this iteration, because a later push_back on `certs` may move the elements.
    Certificate& c = certs.back();
    switch (p.tag) {
      case 14: c.subkeys.push_back(Subkey{parse_key(p.body), {}}); break;
      case 13: ++c.user_ids; after_user = true; break;
      case 17: ++c.user_attributes; after_user = true; break;
      case 2:
        if (!c.subkeys.empty()) c.subkeys.back().signatures.push_back(parse_signature(p.body));
        else if (!after_user) c.direct_signatures.push_back(parse_signature(p.body));
        break;
      default: throw PgpError("unexpected packet tag " + std::to_string(p.tag) + " in a key ring");
    }
  }
  return certs;
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : id) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string hash_name(uint8_t id) {
  switch (id) {
    case 1: return "MD5";
    case 2: return "SHA1";
    case 3: return "RIPEMD160";
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    case 11: return "SHA224";
    case 12: return "SHA3-256";
    case 14: return "SHA3-512";
    default: return "unknown hash algorithm " + std::to_string(id);
  }
}

std::string key_algorithm_name(uint8_t id) {
  switch (id) {
    case 1: return "RSA";
    case 2: return "RSA (encrypt only)";
    case 3: return "RSA (sign only)";
    case 16: return "ElGamal";
    case 17: return "DSA";
    case 18: return "ECDH";
    case 19: return "ECDSA";
    case 22: return "EdDSA";
    case 25: return "X25519";
    case 27: return "Ed25519";
    default: return "unknown key algorithm " + std::to_string(id);
  }
}

void verify_data(const Signature& sig, const PublicKey& key, std::string_view data) {
  // Types 0x00 and 0x01 sign documents. Refusing the rest keeps a signature made over keys from
  // passing as one over data.
  if (sig.type != 0x00 && sig.type != 0x01)
    throw PgpError("the signature of type " + std::to_string(sig.type) + " is no signature over data");
  verify_rsa(sig, key, signature_hash(sig, {data}));
}

// Both types are hashed the same way, primary key first, so success does not tell a binding from a
// revocation; the caller must look at sig.type.
void verify_subkey_signature(const Signature& sig, const PublicKey& primary, const PublicKey& subkey) {
  if (sig.type != 0x18 && sig.type != 0x28)
    throw PgpError("the signature of type " + std::to_string(sig.type) + " is no subkey binding or revocation");
  // Named locals, because the hash takes views that must stay valid during the call.
  const std::string a = key_frame(primary), b = key_frame(subkey);
  verify_rsa(sig, primary, signature_hash(sig, {a, b}));
}

}  // namespace brume::pgp
