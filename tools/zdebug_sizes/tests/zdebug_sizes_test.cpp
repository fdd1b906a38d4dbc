/*
 * Tests the section fitting on PE images built in memory, and the finished program on files in a
 * temporary folder. Sample text is deflated into a section's contents, placed in an image by
 * PeImage, passed to the code under test, and read back through ReadPeSections. The declared size,
 * the stream and single header bytes can each be spoiled separately, which is how the refusal
 * cases are made. The program tests need ZDEBUG_SIZES to name the built executable.
 */
#include "zdebug_sizes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Overwrites bytes that must already exist, lowest first: 0x8664 in two bytes becomes 64 86.
// Higher bits that do not fit are dropped.
void putLittle(Bytes& file, std::size_t at, std::uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) file[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Returns the first section of that name, and throws when there is none so that a lost section
// cannot pass for a size.
std::uint32_t virtualSizeOf(const Bytes& file, const std::string& name) {
  for (const tools::PeSection& section : tools::ReadPeSections(file)) {
    if (section.name == name) return section.virtualSize;
  }
  throw std::runtime_error("no section " + name);
}

// "ZLIB", the inflated size big-endian, the zlib stream: what objcopy writes in a ".zdebug_" section.
Bytes compressedDebug(const Bytes& inflated, std::uint64_t declared) {
  Bytes contents = {'Z', 'L', 'I', 'B'};
  // Shifts from the top byte down, so 5000 (0x1388) becomes six zero bytes, then 13 88. The
  // declared size is a separate argument so that a test can make it disagree with the stream.
  for (int shift = 56; shift >= 0; shift -= 8) contents.push_back(static_cast<unsigned char>(declared >> shift));
  // compressBound gives the worst case for the buffer; compress then lowers length to the bytes
  // really written, and only those are copied.
  uLongf length = compressBound(inflated.size());
  Bytes stream(length);
  EXPECT_EQ(compress(stream.data(), &length, inflated.data(), inflated.size()), Z_OK);
  contents.insert(contents.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
  return contents;
}

Bytes debugText(std::size_t size) {
  // The fixed seed gives the same bytes on each run. Picking letters at random keeps the text from
  // shrinking to a tiny stream, and the remainder by 16 leaves out the literal's closing null.
  std::mt19937 random(7);
  Bytes text(size);
  for (auto& byte : text) byte = static_cast<unsigned char>("_ZN5tools4sizeEv"[random() % 16]);
  return text;
}

// A PE image as objcopy leaves a ".debug" file: each section's raw data padded to 0x200, names longer
// than eight letters in the string table after the (empty) symbol table.
struct PeImage {
  struct Section {
    std::string name;
    Bytes contents;
    std::uint32_t virtualSize;
  };
  std::vector<Section> sections;

  Bytes bytes() const {
    // The signature at 0x40 takes 4 bytes and the file header 20, which gives 0x58. The optional
    // header's size stays zero, so the section table follows at once.
    constexpr std::size_t table = 0x58;
    // Leaves room for ten 40-byte section headers after 0x58; an eleventh would run into the
    // section data.
    const std::size_t dataStart = 0x200;
    Bytes file(dataStart, 0);
    file[0] = 'M';
    file[1] = 'Z';
    putLittle(file, 0x3c, 0x40, 4);
    file[0x40] = 'P';
    file[0x41] = 'E';
    putLittle(file, 0x44, 0x8664, 2);
    putLittle(file, 0x46, static_cast<std::uint32_t>(sections.size()), 2);
    std::string strings;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const Section& section = sections[i];
      const std::size_t header = table + i * 40;
      std::string name = section.name;
      if (name.size() > 8) {
        // Offsets count from the start of the string table, including its 4-byte length, so the
        // first long name is "/4". After ".zdebug_info" and its null, 13 bytes, the next is "/17".
        name = "/" + std::to_string(4 + strings.size());
        strings += section.name + '\0';
      }
      std::copy(name.begin(), name.end(), file.begin() + static_cast<std::ptrdiff_t>(header));
      // Rounds up to a multiple of 0x200: 0x35 bytes take 0x200, and empty contents take nothing.
      const std::size_t raw = (section.contents.size() + 0x1ff) / 0x200 * 0x200;
      putLittle(file, header + 8, section.virtualSize, 4);
      putLittle(file, header + 16, static_cast<std::uint32_t>(raw), 4);
      // The contents are appended just below, so the present end of the file is their offset. It
      // must be read before the insert.
      putLittle(file, header + 20, raw == 0 ? 0 : static_cast<std::uint32_t>(file.size()), 4);
      file.insert(file.end(), section.contents.begin(), section.contents.end());
      file.resize(file.size() + raw - section.contents.size(), 0);
    }
    // Can be set only once the section data is in place. As the symbol count stays zero, the
    // string table starts at this same offset.
    putLittle(file, 0x4c, static_cast<std::uint32_t>(file.size()), 4);  // the symbol table, with no symbols
    Bytes table_size(4);
    // The length stored in the table counts its own four bytes.
    putLittle(table_size, 0, static_cast<std::uint32_t>(4 + strings.size()), 4);
    file.insert(file.end(), table_size.begin(), table_size.end());
    file.insert(file.end(), strings.begin(), strings.end());
    return file;
  }
};

TEST(ZdebugSizes, EachCompressedSectionSaysTheLengthOfItsHeaderAndStream) {
  const Bytes info = debugText(3 << 20);  // more than one pass of the inflating loop
  const Bytes abbrev = debugText(100);
  const Bytes zinfo = compressedDebug(info, info.size());
  const Bytes zabbrev = compressedDebug(abbrev, abbrev.size());
  // The neighbours must keep their sizes: ".text" has no raw data at all, and ".buildid" fills the
  // eight-byte name field with no closing null.
  const PeImage image{{{".text", {}, 0x1000},
                       {".zdebug_info", zinfo, static_cast<std::uint32_t>(info.size())},
                       {".buildid", Bytes(0x35, 1), 0x35},
                       {".zdebug_abbrev", zabbrev, static_cast<std::uint32_t>(abbrev.size())}}};
  const Bytes before = image.bytes();
  Bytes file = before;

  EXPECT_EQ(tools::FitCompressedDebugSections(file), 2);

  EXPECT_EQ(virtualSizeOf(file, ".zdebug_info"), zinfo.size());
  EXPECT_EQ(virtualSizeOf(file, ".zdebug_abbrev"), zabbrev.size());
  EXPECT_EQ(virtualSizeOf(file, ".text"), 0x1000u);
  EXPECT_EQ(virtualSizeOf(file, ".buildid"), 0x35u);
  // Two four-byte fields give at most eight differing bytes; fewer differ where an old and a new
  // byte happen to agree.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < file.size(); ++i) changed += file[i] != before[i];
  EXPECT_LE(changed, 8u) << "only the two virtual sizes change";
}

TEST(ZdebugSizes, AFileWithoutCompressedSectionsIsLeftAlone) {
  // ".debug_info" is also a long name looked up in the string table, but lacks the "z" that
  // selects a section.
  const PeImage image{{{".text", {}, 0x1000}, {".debug_info", debugText(300), 300}}};
  Bytes file = image.bytes();
  EXPECT_EQ(tools::FitCompressedDebugSections(file), 0);
  EXPECT_EQ(file, image.bytes());
}

TEST(ZdebugSizes, RefusesWhatItCannotMeasureAndChangesNothing) {
  const Bytes text = debugText(5000);
  const Bytes good = compressedDebug(text, text.size());
  // Half of the contents keeps the 12-byte header whole, so the failure comes from the stream and
  // not from the header check.
  Bytes cutShort(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes noHeader = good;
  noHeader[0] = 'X';
  Bytes notPe = PeImage{{{".zdebug_str", good, 5000}}}.bytes();
  notPe[1] = 'X';
  Bytes noSignature = PeImage{{{".zdebug_str", good, 5000}}}.bytes();
  noSignature[0x41] = 'X';
  Bytes sectionPastTheEnd = PeImage{{{".zdebug_str", good, 5000}}}.bytes();
  // Offset 16 in the first section header is the raw size; 0x100000 reaches far beyond this small
  // image.
  putLittle(sectionPastTheEnd, 0x58 + 16, 0x100000, 4);
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  const Case cases[] = {
      {"the stream is cut short", PeImage{{{".zdebug_line", cutShort, 5000}}}.bytes(), "cut short"},
      {"no ZLIB header", PeImage{{{".zdebug_line", noHeader, 5000}}}.bytes(), "no \"ZLIB\" header"},
      {"another size than declared", PeImage{{{".zdebug_line", compressedDebug(text, 4999), 4999}}}.bytes(),
       "its header says 4999"},
      {"not a PE file", notPe, "no MZ header"},
      {"no PE signature", noSignature, "no PE signature"},
      {"a section past the end", sectionPastTheEnd, "past the end of the file"},
      {"headers cut short", Bytes{'M', 'Z', 0, 0}, "ends inside its headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = c.file;
    try {
      tools::FitCompressedDebugSections(file);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // Compared after the throw, since a refused file must come back byte for byte as it was.
    EXPECT_EQ(file, c.file);
  }
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const Bytes& contents) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                               static_cast<std::streamsize>(contents.size()));
}

// Returns the program's exit status, or -1 if it did not exit normally. The single quotes keep a
// path with spaces together, but a path containing a single quote would break the command.
int runProgram(const std::filesystem::path& file) {
  const char* program = std::getenv("ZDEBUG_SIZES");
  if (program == nullptr) ADD_FAILURE() << "ZDEBUG_SIZES must name the built program";
  const std::string command = std::string(program ? program : "false") + " '" + file.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZdebugSizesProgram, RewritesTheFileInPlaceAndLeavesABadOneAsItWas) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "zdebug_sizes_program";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const Bytes text = debugText(70000);
  const Bytes zinfo = compressedDebug(text, text.size());
  const std::filesystem::path good = folder / "program.exe.debug";
  writeFile(good, PeImage{{{".zdebug_info", zinfo, 70000}}}.bytes());
  // The execute bit is set so that the check below shows the permissions survive the replacement
  // by a newly written file.
  std::filesystem::permissions(good, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::owner_exec);

  EXPECT_EQ(runProgram(good), 0);
  EXPECT_EQ(virtualSizeOf(readFile(good), ".zdebug_info"), zinfo.size());
  EXPECT_TRUE((std::filesystem::status(good).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);

  const std::filesystem::path bad = folder / "bad.exe.debug";
  // Keeps the 12-byte header and 88 bytes of the stream, too few to reach its end.
  const Bytes badContents = PeImage{{{".zdebug_info", Bytes(zinfo.begin(), zinfo.begin() + 100), 70000}}}.bytes();
  writeFile(bad, badContents);
  EXPECT_EQ(runProgram(bad), 1);
  EXPECT_EQ(readFile(bad), badContents);
  EXPECT_EQ(runProgram(folder / "missing.debug"), 1);
  // The program fails while measuring, before it starts the ".sizes" file that it would rename
  // over the original.
  EXPECT_FALSE(std::filesystem::exists(folder / "bad.exe.debug.sizes"));
  std::filesystem::remove_all(folder);
}

}  // namespace
