/*
 * Finds the compressed debug sections of a PE file and writes their true length into their
 * headers. FitCompressedDebugSections drives the work: ReadPeSections walks the section table and
 * checks that each section's data lies within the file, then CompressedDebugLength inflates a
 * section's contents to learn where its stream ends. New sizes are gathered first and written only
 * after all the sections have been measured, so an error leaves the buffer untouched.
 */
#include "zdebug_sizes.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tools {
namespace {

constexpr std::size_t kPeOffsetAt = 0x3c;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::size_t kZlibHeaderSize = 12;  // "ZLIB" and the inflated size

std::uint32_t readLittle(std::span<const unsigned char> file, std::size_t at, std::size_t bytes) {
  // The first test keeps the subtraction from wrapping around when the offset is already beyond
  // the end.
  if (at > file.size() || file.size() - at < bytes) throw std::runtime_error("not a PE file: it ends inside its headers");
  std::uint32_t value = 0;
  // Goes from the last byte to the first, so 38 01 00 00 reads as 0x138. Beyond four bytes only
  // the lowest four remain in the value.
  for (std::size_t i = bytes; i-- > 0;) value = value << 8 | file[at + i];
  return value;
}

std::string longName(std::span<const unsigned char> file, std::size_t stringTable, const std::string& reference) {
  const std::size_t at = stringTable + std::stoul(reference.substr(1));
  if (at >= file.size()) throw std::runtime_error("section name " + reference + " lies past the end of the file");
  const auto* start = reinterpret_cast<const char*>(file.data() + at);
  // The bound stops the read at the end of the file when the name has no closing null.
  return std::string(start, strnlen(start, file.size() - at));
}

}  // namespace

std::vector<PeSection> ReadPeSections(std::span<const unsigned char> file) {
  if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z') throw std::runtime_error("not a PE file: no MZ header");
  const std::size_t pe = readLittle(file, kPeOffsetAt, 4);
  if (readLittle(file, pe, 4) != 0x00004550) throw std::runtime_error("not a PE file: no PE signature");
  const std::size_t header = pe + 4;
  const std::size_t count = readLittle(file, header + 2, 2);
  const std::size_t symbols = readLittle(file, header + 8, 4);
  // The string table follows the symbol records directly; with no symbols it starts where the
  // symbol table does.
  const std::size_t stringTable = symbols + readLittle(file, header + 12, 4) * kSymbolSize;
  // The optional header varies in length, so its stored size is needed to reach the section table.
  const std::size_t table = header + kFileHeaderSize + readLittle(file, header + 16, 2);
  std::vector<PeSection> sections;
  for (std::size_t i = 0; i < count; ++i) {
    PeSection section{};
    section.headerOffset = table + i * kSectionHeaderSize;
    // The value is dropped: the call is there for its bounds check, which must come before the
    // name is read through a raw pointer.
    readLittle(file, section.headerOffset, kSectionHeaderSize);
    const auto* name = reinterpret_cast<const char*>(file.data() + section.headerOffset);
    // A name of exactly eight letters has no closing null, hence the limit.
    section.name.assign(name, strnlen(name, 8));
    if (section.name.starts_with('/') && symbols != 0) section.name = longName(file, stringTable, section.name);
    section.virtualSize = readLittle(file, section.headerOffset + 8, 4);
    section.rawSize = readLittle(file, section.headerOffset + 16, 4);
    section.rawOffset = readLittle(file, section.headerOffset + 20, 4);
    // Callers rely on this check to take a subspan of the raw data without testing it again.
    if (section.rawOffset > file.size() || file.size() - section.rawOffset < section.rawSize) {
      throw std::runtime_error("section " + section.name + " lies past the end of the file");
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

std::size_t CompressedDebugLength(std::span<const unsigned char> contents) {
  if (contents.size() < kZlibHeaderSize || std::memcmp(contents.data(), "ZLIB", 4) != 0) {
    throw std::runtime_error("no \"ZLIB\" header");
  }
  std::uint64_t declared = 0;
  for (std::size_t i = 4; i < kZlibHeaderSize; ++i) declared = declared << 8 | contents[i];

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("zlib cannot start inflating");
  const std::span<const unsigned char> input = contents.subspan(kZlibHeaderSize);
  // zlib's next_in is not const by default, but inflate only reads from it. It also advances the
  // pointer, so later chunks need no new assignment.
  stream.next_in = const_cast<unsigned char*>(input.data());
  std::size_t fed = 0;
  std::array<unsigned char, 1 << 16> discard;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0) {
      // avail_in is a uInt, so longer input is handed over in pieces.
      const std::size_t chunk = std::min<std::size_t>(input.size() - fed, std::numeric_limits<uInt>::max());
      // Leaves status at Z_OK, which the check after the loop reports as an error.
      if (chunk == 0) break;
      stream.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    // Each pass overwrites the same buffer, because only the byte counts matter.
    stream.next_out = discard.data();
    stream.avail_out = discard.size();
    status = inflate(&stream, Z_NO_FLUSH);
  }
  const std::uint64_t inflated = stream.total_out;
  // Input that inflate left unread is the padding after the stream. For 512 raw bytes holding a
  // 300-byte stream, 500 are fed and 200 remain, so 300 were consumed and the result is 312.
  const std::size_t consumed = fed - stream.avail_in;
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("the zlib stream is malformed or cut short");
  if (inflated != declared) {
    throw std::runtime_error("the stream inflates to " + std::to_string(inflated) + " bytes, its header says " +
                             std::to_string(declared));
  }
  return kZlibHeaderSize + consumed;
}

int FitCompressedDebugSections(std::vector<unsigned char>& file) {
  std::vector<std::pair<std::size_t, std::uint32_t>> changes;
  for (const PeSection& section : ReadPeSections(file)) {
    if (!section.name.starts_with(".zdebug_")) continue;
    try {
      const std::size_t length = CompressedDebugLength(std::span(file).subspan(section.rawOffset, section.rawSize));
      // Offset 8 in a section header is the virtual size. The cast loses nothing, as the length
      // cannot exceed the 32-bit raw size.
      changes.emplace_back(section.headerOffset + 8, static_cast<std::uint32_t>(length));
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("section " + section.name + ": " + error.what());
    }
  }
  for (const auto& [at, size] : changes) {
    for (std::size_t i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(size >> (8 * i));
  }
  // Counts the sections measured, including those whose size was already right.
  return static_cast<int>(changes.size());
}

}  // namespace tools
