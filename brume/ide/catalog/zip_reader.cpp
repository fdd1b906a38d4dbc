#include "brume/ide/catalog/zip_reader.h"

#include <zlib.h>

#include <cstring>
#include <set>

namespace brume::catalog {
namespace {

constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kCentralRecord = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;

void need(std::string_view bytes, uint64_t at, uint64_t size, const char* what) {
  if (at > bytes.size() || size > bytes.size() - at) throw ZipError(std::string(what) + " lies outside the archive");
}

}  // namespace

ZipArchive ZipArchive::open(std::string_view bytes) {
  if (bytes.size() < 22) throw ZipError("the archive is shorter than an end of central directory record");
  // The last end record: at most a 65,535-byte comment follows it.
  size_t end = std::string_view::npos;
  const size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  for (size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (le32(bytes, at) == kEndRecord && at + 22 + le16(bytes, at + 20) == bytes.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) throw ZipError("no end of central directory record");
  const uint16_t count = le16(bytes, end + 10);
  const uint32_t cd_size = le32(bytes, end + 12);
  const uint32_t cd_offset = le32(bytes, end + 16);
  if (le16(bytes, end + 4) != 0 || le16(bytes, end + 6) != 0 || le16(bytes, end + 8) != count)
    throw ZipError("multi-disk archives are not supported");
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) throw ZipError("ZIP64 archives are not supported");
  if (static_cast<uint64_t>(cd_size) + cd_offset > end) throw ZipError("the central directory lies outside the archive");

  ZipArchive archive;
  archive.bytes_ = bytes;
  // Bytes in front of the archive move the directory; its offsets count from the archive's start.
  archive.start_ = end - cd_size - cd_offset;
  archive.cd_offset_ = cd_offset;
  std::set<std::string, std::less<>> names;
  size_t at = archive.start_ + cd_offset;
  const size_t cd_end = end;
  for (uint16_t i = 0; i < count; ++i) {
    need(bytes, at, 46, "a central directory record");
    if (at + 46 > cd_end || le32(bytes, at) != kCentralRecord) throw ZipError("bad central directory record " + std::to_string(i));
    ZipEntry e;
    e.flags = le16(bytes, at + 8);
    e.method = le16(bytes, at + 10);
    e.crc = le32(bytes, at + 16);
    e.compressed_size = le32(bytes, at + 20);
    e.uncompressed_size = le32(bytes, at + 24);
    const uint16_t name_len = le16(bytes, at + 28), extra_len = le16(bytes, at + 30), comment_len = le16(bytes, at + 32);
    e.local_header_offset = le32(bytes, at + 42);
    const size_t record = 46u + name_len + extra_len + comment_len;
    if (at + record > cd_end) throw ZipError("central directory record " + std::to_string(i) + " runs past the directory");
    e.name.assign(bytes.substr(at + 46, name_len));
    if (e.compressed_size == 0xFFFFFFFF || e.uncompressed_size == 0xFFFFFFFF || e.local_header_offset == 0xFFFFFFFF)
      throw ZipError("ZIP64 entries are not supported");
    names.insert(e.name);
    archive.entries_.push_back(std::move(e));
    at += record;
  }
  if (at != cd_end) throw ZipError("the central directory holds more than its records");
  archive.distinct_ = names.size();
  return archive;
}

const ZipEntry* ZipArchive::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::string ZipArchive::read(const ZipEntry& e, uint64_t max_bytes) const {
  if (e.encrypted()) throw ZipError("the entry " + e.name + " is encrypted");
  if (e.method != 0 && e.method != 8) throw ZipError("the entry " + e.name + " uses compression method " + std::to_string(e.method));
  const uint64_t header = start_ + e.local_header_offset;
  need(bytes_, header, 30, "a local header");
  if (le32(bytes_, header) != kLocalHeader) throw ZipError("the local header of " + e.name + " is missing");
  const uint16_t name_len = le16(bytes_, header + 26), extra_len = le16(bytes_, header + 28);
  need(bytes_, header + 30, name_len, "a local header's name");
  if (bytes_.substr(header + 30, name_len) != e.name) throw ZipError("the local header of " + e.name + " names another entry");
  if (le16(bytes_, header + 6) != e.flags || le16(bytes_, header + 8) != e.method)
    throw ZipError("the local header of " + e.name + " differs from its central record");
  if ((e.flags & 8) == 0 && (le32(bytes_, header + 14) != e.crc || le32(bytes_, header + 18) != e.compressed_size ||
                             le32(bytes_, header + 22) != e.uncompressed_size))
    throw ZipError("the local header of " + e.name + " differs from its central record");
  const uint64_t data = header + 30 + name_len + extra_len;
  need(bytes_, data, e.compressed_size, "the data of an entry");
  // The data must not run into the central directory.
  if (data + e.compressed_size > start_ + cd_offset_) throw ZipError("the data of " + e.name + " overlaps the central directory");
  const std::string_view packed = bytes_.substr(data, e.compressed_size);

  std::string out;
  if (e.method == 0) {
    out.assign(packed.substr(0, std::min<uint64_t>(packed.size(), max_bytes)));
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("cannot start inflating");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    char chunk[65536];
    int rc = Z_OK;
    while (out.size() < max_bytes && rc != Z_STREAM_END) {
      const uint64_t room = std::min<uint64_t>(sizeof chunk, max_bytes - out.size());
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(chunk, room - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR;
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        throw ZipError("the deflated data of " + e.name + " is corrupt");
      }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END && out.size() < max_bytes) throw ZipError("the deflated data of " + e.name + " ends early");
  }
  if (out.size() == max_bytes && out.size() != e.uncompressed_size) return out;  // cut at the limit
  if (out.size() != e.uncompressed_size)
    throw ZipError("the entry " + e.name + " has " + std::to_string(out.size()) + " bytes, not the declared " +
                   std::to_string(e.uncompressed_size));
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.crc)
    throw ZipError("the CRC of " + e.name + " does not match");
  return out;
}

}  // namespace brume::catalog
