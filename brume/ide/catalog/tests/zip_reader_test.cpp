// The ZIP reader against archives from the zip tool and hand-made bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brume/ide/catalog/zip_reader.h"
#include "zip_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;

TEST(ZipReader, ReadsWhatTheZipToolWrote) {
  if (!tool_available("zip")) GTEST_SKIP() << "the zip tool does not run here";
  TempDir dir;
  write_file(dir.path / "a.txt", "hello hello hello hello");
  write_file(dir.path / "b.bin", std::string(100000, 'x'));
  const std::string zip = zip_tool(dir, {"a.txt", "b.bin"});
  ZipArchive archive = ZipArchive::open(zip);
  EXPECT_EQ(archive.archive_start(), 0u);
  EXPECT_EQ(archive.distinct_names(), 2u);
  ASSERT_NE(archive.find("b.bin"), nullptr);
  EXPECT_EQ(archive.find("b.bin")->method, 8);
  EXPECT_EQ(archive.read(*archive.find("a.txt"), 1000), "hello hello hello hello");
  EXPECT_EQ(archive.read(*archive.find("b.bin"), 200000), std::string(100000, 'x'));
  // Reading stops at the limit.
  EXPECT_EQ(archive.read(*archive.find("b.bin"), 10).size(), 10u);
}

TEST(ZipReader, FindsAnArchiveBehindPrependedBytes) {
  const std::string zip = ZipBuilder().add("r", "data").build();
  const std::string bytes = "junk" + zip;
  ZipArchive archive = ZipArchive::open(bytes);
  EXPECT_EQ(archive.archive_start(), 4u);
  EXPECT_EQ(archive.read(*archive.find("r"), 100), "data");
}

TEST(ZipReader, RefusesDamagedEntries) {
  struct Case {
    const char* name;
    std::function<void(ZipBuilder&)> damage;
    const char* fault;
  } cases[] = {
      {"crc", [](ZipBuilder& b) { b.entries[0].crc ^= 1; }, "the CRC of r does not match"},
      {"local name", [](ZipBuilder& b) { b.entries[0].local_name = "q"; }, "the local header of r names another entry"},
      {"method", [](ZipBuilder& b) { b.entries[0].method = 12; }, "uses compression method 12"},
      {"encrypted", [](ZipBuilder& b) { b.entries[0].flags = 1; }, "is encrypted"},
      {"size past the buffer", [](ZipBuilder& b) { b.entries[0].compressed_override = 1000000; }, "outside the archive"},
      {"declared size", [](ZipBuilder& b) { b.entries[0].declared_override = 3; }, "has 4 bytes, not the declared 3"},
  };
  for (const auto& c : cases) {
    ZipBuilder builder;
    builder.add("r", "data");
    c.damage(builder);
    const std::string zip = builder.build();
    try {
      ZipArchive archive = ZipArchive::open(zip);
      archive.read(archive.entries().at(0), 100);
      ADD_FAILURE() << c.name << ": no fault";
    } catch (const ZipError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(ZipReader, CountsDistinctNames) {
  const std::string zip = ZipBuilder().add("r", "1").add("r", "2").add("s", "3").build();
  EXPECT_EQ(ZipArchive::open(zip).distinct_names(), 2u);
}

TEST(ZipReader, RefusesCorruptDeflateData) {
  ZipBuilder builder;
  builder.add("r", std::string(5000, 'a'), true);
  builder.entries[0].packed[2] ^= 0x55;
  builder.entries[0].packed.resize(builder.entries[0].packed.size() / 2);
  const std::string zip = builder.build();
  ZipArchive archive = ZipArchive::open(zip);
  EXPECT_THROW(archive.read(archive.entries()[0], 100000), ZipError);
}
