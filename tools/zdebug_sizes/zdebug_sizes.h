#pragma once
// The compressed debug sections of a PE file made to say their own length.
//
// objcopy compresses a PE file's debug sections into ".zdebug_<name>" sections ("ZLIB", the inflated
// size as 8 big-endian bytes, then one zlib stream), but leaves each section's virtual size at the
// inflated size, with the raw size rounded up to the file alignment. Wine's DbgHelp cannot map a
// section whose virtual size exceeds its raw size, and given the padded raw size it never finishes
// inflating; gdb and addr2line take the smaller of the two sizes. So the virtual size is set to the
// length of the header and stream.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tools {

struct PeSection {
  std::string name;           // the long name from the string table where the header gives "/<offset>"
  std::size_t headerOffset;   // where the section's 40-byte header starts in the file
  std::uint32_t virtualSize;
  std::uint32_t rawSize;
  std::uint32_t rawOffset;
};

// The section table of the PE image <file>. Throws std::runtime_error when it is not one.
std::vector<PeSection> ReadPeSections(std::span<const unsigned char> file);

// The length of the "ZLIB" header and zlib stream at the start of <contents>. Throws
// std::runtime_error when the stream is malformed, does not end within <contents>, or inflates to
// another size than its header says.
std::size_t CompressedDebugLength(std::span<const unsigned char> contents);

// Sets the virtual size of every ".zdebug_" section of <file> to its CompressedDebugLength; returns
// how many there are. <file> is unchanged when it throws.
int FitCompressedDebugSections(std::vector<unsigned char>& file);

}  // namespace tools
