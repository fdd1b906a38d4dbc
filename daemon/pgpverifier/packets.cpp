#include "daemon/pgpverifier/packets.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <memory>

namespace infra::pgpVerifier {
namespace {

int bitLength(std::string_view bigEndian) {
  size_t i = 0;
  while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
  if (i == bigEndian.size()) return 0;
  int bits = static_cast<int>((bigEndian.size() - i - 1) * 8);
  for (uint32_t top = static_cast<uint8_t>(bigEndian[i]); top; top >>= 1) ++bits;
  return bits;
}

// The value of the last eight bytes at most, read big-endian.
uint64_t bigEndianValue(std::string_view bytes) {
  uint64_t id = 0;
  const size_t from = bytes.size() > 8 ? bytes.size() - 8 : 0;
  for (size_t i = from; i < bytes.size(); ++i) id = (id << 8) | static_cast<uint8_t>(bytes[i]);
  return id;
}

uint32_t crc24(std::string_view bytes) {
  uint32_t crc = 0xB704CE;
  for (char c : bytes) {
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  }
  if (clean.size() % 4 != 0) throw PgpFormatException("Invalid base64 in OpenPGP armour");
  std::string out(clean.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (length < 0) throw PgpFormatException("Invalid base64 in OpenPGP armour");
  size_t padding = 0;
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) ++padding;
  if (padding > 2) throw PgpFormatException("Invalid base64 in OpenPGP armour");
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// A new-format length of one, two or five bytes. In a packet header (`partial` given) a first byte of
// 224 to 254 is a partial body length, a power of two after which another length follows.
size_t newFormatLength(ByteCursor& cursor, bool* partial) {
  const uint32_t first = cursor.byte();
  if (first < 192) return first;
  if (first == 255) return cursor.number(4);
  if (partial && first >= 224) {
    *partial = true;
    return size_t{1} << (first & 0x1f);
  }
  return ((first - 192) << 8) + cursor.byte() + 192;
}

// Sub-packets of a v4 signature area: creation time, issuer, key flags and issuer fingerprint.
void readSubpackets(std::string_view area, bool hashed, Signature& signature, uint64_t& fingerprintIssuer) {
  ByteCursor cursor(area);
  while (!cursor.atEnd()) {
    const size_t length = newFormatLength(cursor, nullptr);
    if (length == 0) throw PgpFormatException("Empty signature sub-packet");
    std::string_view content = cursor.take(length);
    const int type = static_cast<uint8_t>(content[0]) & 0x7f;
    content.remove_prefix(1);
    if (type == 2 && content.size() == 4 && hashed) {
      signature.creationTime = bigEndianValue(content);
    } else if (type == 16 && content.size() == 8 && (hashed || signature.issuerKeyId == 0)) {
      signature.issuerKeyId = bigEndianValue(content);
    } else if (type == 27 && hashed && !content.empty()) {
      signature.keyFlags = static_cast<uint8_t>(content[0]);
    } else if (type == 33 && content.size() == 21 && content[0] == 4 && fingerprintIssuer == 0) {
      fingerprintIssuer = bigEndianValue(content);
    }
  }
}

int curveBits(std::string_view oid) {
  struct Curve {
    std::string_view oid;
    int bits;
  };
  static constexpr Curve kCurves[] = {
      {"\x2A\x86\x48\xCE\x3D\x03\x01\x07", 256}, {"\x2B\x81\x04\x00\x22", 384},
      {"\x2B\x81\x04\x00\x23", 521},             {"\x2B\x24\x03\x03\x02\x08\x01\x01\x07", 256},
      {"\x2B\x24\x03\x03\x02\x08\x01\x01\x0B", 384}, {"\x2B\x24\x03\x03\x02\x08\x01\x01\x0D", 512},
      {"\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01", 256}, {"\x2B\x06\x01\x04\x01\x97\x55\x01\x05\x01", 256},
  };
  for (const auto& curve : kCurves) {
    if (curve.oid == oid) return curve.bits;
  }
  return 0;
}

// Runs a zlib or libbz2 `step` over `stream` until it reports `end`, handing each piece of output
// to `append`. Input that ends before the compressed stream does (its trailer included) is refused:
// a cut stream is no packet, even when all of its content came out.
template <class Stream, class Step, class Append>
void drain(Stream& stream, Step step, int ok, int end, const char* corrupt, const Append& append) {
  char buffer[16384];
  for (int result = ok; result != end;) {
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(buffer);
    stream.avail_out = sizeof buffer;
    result = step(&stream);
    if (result != ok && result != end) throw PgpFormatException(corrupt);
    append(buffer, sizeof buffer - stream.avail_out);
    if (result == ok && stream.avail_in == 0 && stream.avail_out != 0) throw PgpFormatException("Truncated compressed OpenPGP data");
  }
}

}  // namespace

std::string decodeArmor(std::string_view text) {
  size_t at = 0;
  auto nextLine = [&](std::string_view& line) {
    if (at >= text.size()) return false;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    line = trimLineEnd(text.substr(at, end - at));
    at = end + 1;
    return true;
  };
  std::string_view line;
  bool begun = false;
  while (nextLine(line)) {
    if (line.starts_with("-----BEGIN PGP ") && line.ends_with("-----")) {
      begun = true;
      break;
    }
  }
  if (!begun) throw PgpFormatException("No OpenPGP armour header found");
  while (nextLine(line) && !line.empty()) {
    if (line.find(": ") == std::string_view::npos) throw PgpFormatException("Invalid OpenPGP armour header line");
  }
  std::string body;
  std::optional<std::string> crc;
  bool ended = false;
  while (nextLine(line)) {
    if (line.starts_with("-----END PGP ")) {
      ended = true;
      break;
    }
    if (line.starts_with("=")) {
      crc = base64Decode(line.substr(1));
    } else {
      body.append(line);
    }
  }
  if (!ended) throw PgpFormatException("OpenPGP armour has no end line");
  std::string bytes = base64Decode(body);
  if (crc) {
    if (crc->size() != 3 || bigEndianValue(*crc) != crc24(bytes)) throw PgpFormatException("OpenPGP armour checksum mismatch");
  }
  return bytes;
}

std::string decodeArmoredOrBinary(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (static_cast<uint8_t>(bytes[0]) & 0x80) return std::string(bytes);
  return decodeArmor(bytes);
}

uint32_t ByteCursor::number(int width) {
  uint32_t value = 0;
  for (char c : take(width)) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

std::string_view ByteCursor::take(size_t count) {
  if (count > bytes_.size() - at_) throw PgpFormatException("Truncated OpenPGP data");
  auto out = bytes_.substr(at_, count);
  at_ += count;
  return out;
}

std::string_view ByteCursor::mpi() {
  const uint32_t bits = number(2);
  return take((bits + 7) / 8);
}

std::optional<Packet> PacketReader::next() {
  if (atEnd()) return std::nullopt;
  const uint32_t header = cursor_.byte();
  if (!(header & 0x80)) throw PgpFormatException("Invalid OpenPGP packet header");
  Packet packet;
  if (header & 0x40) {
    packet.tag = static_cast<int>(header & 0x3f);
    for (bool partial = true; partial;) {
      partial = false;
      packet.body.append(cursor_.take(newFormatLength(cursor_, &partial)));
    }
  } else {
    packet.tag = static_cast<int>((header >> 2) & 0x0f);
    const int lengthType = static_cast<int>(header & 3);
    packet.body.assign(lengthType == 3 ? cursor_.rest() : cursor_.take(cursor_.number(1 << lengthType)));
  }
  return packet;
}

std::string decompress(std::string_view body) {
  if (body.empty()) throw PgpFormatException("Empty compressed-data packet");
  const int algorithm = static_cast<uint8_t>(body[0]);
  body.remove_prefix(1);
  std::string out;
  const auto append = [&](const char* data, size_t size) {
    if (size > kMaxInflatedBytes - out.size()) {
      throw PgpFormatException("Compressed OpenPGP data inflates beyond " + std::to_string(kMaxInflatedBytes) + " bytes");
    }
    out.append(data, size);
  };
  if (algorithm == 0) {
    append(body.data(), body.size());
  } else if (algorithm == 1 || algorithm == 2) {
    z_stream stream{};
    if (inflateInit2(&stream, algorithm == 1 ? -15 : 15) != Z_OK) throw PgpFormatException("Cannot inflate");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    drain(stream, [](z_stream* s) { return inflate(s, Z_NO_FLUSH); }, Z_OK, Z_STREAM_END,
          "Corrupt compressed OpenPGP data", append);
  } else if (algorithm == 3) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw PgpFormatException("Cannot decompress BZip2");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, BZ2_bzDecompressEnd);
    stream.next_in = const_cast<char*>(body.data());
    stream.avail_in = static_cast<unsigned>(body.size());
    drain(stream, BZ2_bzDecompress, BZ_OK, BZ_STREAM_END, "Corrupt BZip2 OpenPGP data", append);
  } else {
    throw PgpFormatException("Unknown compression algorithm " + std::to_string(algorithm));
  }
  return out;
}

PublicKey parsePublicKey(const Packet& packet) {
  if (packet.body.size() > 0xFFFF) throw PgpFormatException("Public key packet too long");
  PublicKey key;
  key.isMaster = packet.tag == kPublicKeyTag;
  key.hashedForm = {'\x99', static_cast<char>(packet.body.size() >> 8), static_cast<char>(packet.body.size() & 0xff)};
  key.hashedForm += packet.body;
  ByteCursor cursor(packet.body);
  key.version = static_cast<int>(cursor.byte());
  if (key.version < 2 || key.version > 4) {
    throw PgpFormatException("Unsupported public key packet version " + std::to_string(key.version));
  }
  cursor.take(4);                       // creation time
  if (key.version < 4) cursor.take(2);  // validity days
  key.algorithm = static_cast<int>(cursor.byte());
  if (key.isRsa()) {
    key.rsaModulus = std::string(cursor.mpi());
    key.rsaExponent = std::string(cursor.mpi());
    key.bitStrength = bitLength(key.rsaModulus);
  } else if (key.algorithm == 16 || key.algorithm == 17 || key.algorithm == 20) {
    key.bitStrength = bitLength(cursor.mpi());  // p
  } else if (key.algorithm == 18 || key.algorithm == 19 || key.algorithm == 22) {
    const uint32_t oidLength = cursor.byte();
    key.bitStrength = curveBits(cursor.take(oidLength));
  }
  if (key.version == 4) {
    unsigned char fingerprint[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.hashedForm.data()), key.hashedForm.size(), fingerprint);
    key.keyId = bigEndianValue(std::string_view(reinterpret_cast<const char*>(fingerprint), sizeof fingerprint));
  } else if (key.isRsa()) {
    key.keyId = bigEndianValue(key.rsaModulus);
  }
  return key;
}

Signature parseSignature(std::string_view body) {
  Signature signature;
  ByteCursor cursor(body);
  signature.version = static_cast<int>(cursor.byte());
  if (signature.version == 2 || signature.version == 3) {
    if (cursor.byte() != 5) throw PgpFormatException("Invalid version 3 signature");
    signature.hashedPart = std::string(cursor.take(5));
    signature.type = static_cast<uint8_t>(signature.hashedPart[0]);
    signature.creationTime = bigEndianValue(std::string_view(signature.hashedPart).substr(1));
    signature.issuerKeyId = bigEndianValue(cursor.take(8));
    signature.keyAlgorithm = static_cast<int>(cursor.byte());
    signature.hashAlgorithm = static_cast<int>(cursor.byte());
  } else if (signature.version == 4) {
    signature.type = static_cast<int>(cursor.byte());
    signature.keyAlgorithm = static_cast<int>(cursor.byte());
    signature.hashAlgorithm = static_cast<int>(cursor.byte());
    const std::string_view hashed = cursor.take(cursor.number(2));
    signature.hashedPart = std::string(body.substr(0, cursor.position()));
    const std::string_view unhashed = cursor.take(cursor.number(2));
    uint64_t fingerprintIssuer = 0;
    readSubpackets(hashed, true, signature, fingerprintIssuer);
    readSubpackets(unhashed, false, signature, fingerprintIssuer);
    if (signature.issuerKeyId == 0) signature.issuerKeyId = fingerprintIssuer;
  } else {
    throw PgpFormatException("Unsupported signature packet version " + std::to_string(signature.version));
  }
  cursor.take(2);  // the digest's first two bytes
  if (signature.keyAlgorithm == 1 || signature.keyAlgorithm == 3) signature.rsaValue = std::string(cursor.mpi());
  return signature;
}

std::vector<std::vector<PublicKey>> parseKeyRings(std::string_view bytes) {
  const std::string decoded = decodeArmoredOrBinary(bytes);
  PacketReader reader(decoded);
  std::vector<std::vector<PublicKey>> rings;
  bool afterKey = false;  // signatures attach to the key right before them
  while (auto packet = reader.next()) {
    switch (packet->tag) {
      case kPublicKeyTag:
        rings.emplace_back().push_back(parsePublicKey(*packet));
        afterKey = true;
        break;
      case kPublicSubkeyTag:
        if (rings.empty()) throw PgpFormatException("Public sub-key without a primary key");
        rings.back().push_back(parsePublicKey(*packet));
        afterKey = true;
        break;
      case kSignatureTag: {
        if (rings.empty()) throw PgpFormatException("Signature outside a public key ring");
        Signature signature = parseSignature(packet->body);
        if (afterKey) rings.back().back().signatures.push_back(std::move(signature));
        break;
      }
      case kUserIdTag:
      case kUserAttributeTag:
        if (rings.empty()) throw PgpFormatException("User ID outside a public key ring");
        afterKey = false;
        break;
      case kTrustTag:
      case kMarkerTag:
        break;
      default:
        throw PgpFormatException("Unexpected packet " + std::to_string(packet->tag) + " in a public key ring");
    }
  }
  return rings;
}

}  // namespace infra::pgpVerifier
