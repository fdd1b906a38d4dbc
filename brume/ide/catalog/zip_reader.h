#pragma once
// A reader of ZIP archives held in memory, for the registry bundle: it reports where it found the
// archive and its central directory, checks every local header against its central record and every
// range against the buffer, and reads stored and deflated entries up to a byte limit with their CRC.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brume::catalog {

// The little-endian integers of a ZIP record, at a byte offset of the archive.
inline uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
inline uint32_t le32(std::string_view b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;  // from the archive's start
  bool encrypted() const { return (flags & 1) != 0; }
};

class ZipArchive {
 public:
  // Finds the last end record, the central directory and its entries. Throws ZipError.
  static ZipArchive open(std::string_view bytes);

  uint64_t archive_start() const { return start_; }
  uint64_t central_directory_offset() const { return cd_offset_; }  // from the archive's start
  size_t distinct_names() const { return distinct_; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  const ZipEntry* find(std::string_view name) const;

  // The decompressed bytes, stopping once `max_bytes` came; the CRC is checked only on a whole read.
  std::string read(const ZipEntry& entry, uint64_t max_bytes) const;

 private:
  std::string_view bytes_;
  uint64_t start_ = 0;
  uint64_t cd_offset_ = 0;
  size_t distinct_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace brume::catalog
