// Unpacking zip files built here byte by byte, so that the host system, the modes and the names are
// exactly what each case needs; and untar through the system's tar.
#include "daemon/toolagent/archive/archive.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <random>

namespace app::archive {
namespace {

namespace fs = std::filesystem;

struct ZipEntryFixture {
  std::string name;
  std::string content;
  int host = ZipCentralEntry::kUnixHost;
  uint32_t mode = 0100644;  // the upper 16 bits of the external attributes
};

void put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// A zip file of stored entries, with their host system and Unix modes in the central directory.
std::string makeZip(const std::vector<ZipEntryFixture>& entries) {
  std::string out;
  std::string central;
  for (const auto& entry : entries) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0x0800, 2);  // UTF-8 names
    put(out, 0, 2);       // stored
    put(out, 0x6000, 2);  // 12:00
    put(out, 0x5821, 2);  // 2024-01-01
    put(out, crc, 4);
    put(out, static_cast<uint32_t>(entry.content.size()), 4);
    put(out, static_cast<uint32_t>(entry.content.size()), 4);
    put(out, static_cast<uint32_t>(entry.name.size()), 2);
    put(out, 0, 2);
    out += entry.name + entry.content;
    put(central, 0x02014b50, 4);
    put(central, static_cast<uint32_t>(entry.host << 8 | 20), 2);
    put(central, 20, 2);
    put(central, 0x0800, 2);
    put(central, 0, 2);
    put(central, 0x6000, 2);
    put(central, 0x5821, 2);
    put(central, crc, 4);
    put(central, static_cast<uint32_t>(entry.content.size()), 4);
    put(central, static_cast<uint32_t>(entry.content.size()), 4);
    put(central, static_cast<uint32_t>(entry.name.size()), 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, entry.mode << 16 | (entry.name.ends_with("/") ? 0x10 : 0), 4);
    put(central, offset, 4);
    central += entry.name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, static_cast<uint32_t>(entries.size()), 2);
  put(out, static_cast<uint32_t>(entries.size()), 2);
  put(out, static_cast<uint32_t>(central.size()), 4);
  put(out, centralOffset, 4);
  put(out, 0, 2);
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ZipUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("vzip-" + std::to_string(random()));
    fs::create_directories(root_);
    target_ = root_ / "out";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path writeZip(const std::vector<ZipEntryFixture>& entries) {
    const fs::path zip = root_ / "fixture.zip";
    std::ofstream(zip, std::ios::binary) << makeZip(entries);
    return zip;
  }
  std::string failureOf(const std::vector<ZipEntryFixture>& entries) {
    try {
      ZipFuncs::unpackZip(writeZip(entries), target_);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  fs::perms permsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

  fs::path root_;
  fs::path target_;
};

TEST_F(ZipUnpackTest, CentralDirectoryGivesHostAndMode) {
  const auto entries = readZipCentralDirectory(writeZip({{"a.txt", "x", 0, 0}, {"bin/run", "y", 3, 0100755}}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].hostSystem, 0);
  EXPECT_EQ(entries[0].unixMode(), 0);
  EXPECT_EQ(entries[1].name, "bin/run");
  EXPECT_EQ(entries[1].unixMode(), 0100755);
  EXPECT_THROW(readZipCentralDirectory(root_ / "none.zip"), quill::util::IOException);
}

TEST_F(ZipUnpackTest, UnixModesAreRestoredAndOtherHostsGetNone) {
  ::umask(022);
  ZipFuncs::unpackZip(writeZip({{"dir/", "", 3, 040750},
                                {"dir/tool", "#!/bin/sh\n", 3, 0100751},
                                {"deep/er/file", "deep", 3, 0100640},
                                {"bare", "b", 3, 0100000},
                                {"dos.txt", "dos", 0, 0xA1ED},
                                {"a/../b", "folded", 3, 0100644}}),
                      target_);
  EXPECT_EQ(permsOf(target_ / "dir"), static_cast<fs::perms>(0750));
  EXPECT_EQ(permsOf(target_ / "dir" / "tool"), static_cast<fs::perms>(0751));
  EXPECT_EQ(readFile(target_ / "deep" / "er" / "file"), "deep");
  EXPECT_EQ(permsOf(target_ / "deep" / "er" / "file"), static_cast<fs::perms>(0640));
  EXPECT_EQ(permsOf(target_ / "bare"), fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_ / "dos.txt"))) << "a non-Unix entry is never a link";
  EXPECT_EQ(permsOf(target_ / "dos.txt"), static_cast<fs::perms>(0644)) << "left as created";
  EXPECT_EQ(readFile(target_ / "b"), "folded");
  EXPECT_EQ(ZipFuncs::permissionsFromMode(0104755), static_cast<fs::perms>(0755));
}

TEST_F(ZipUnpackTest, LinksInsideAreMadeAndLinksOutsideRefused) {
  ZipFuncs::unpackZip(writeZip({{"lib/release", "r", 3, 0100644}, {"lib/current", "release", 3, 0120777}}), target_);
  ASSERT_TRUE(fs::is_symlink(target_ / "lib" / "current"));
  EXPECT_EQ(fs::read_symlink(target_ / "lib" / "current"), fs::path("release"));
  for (const std::string outside : {"/etc", "../../x"}) {
    fs::remove_all(target_);
    EXPECT_EQ(failureOf({{"lib/current", outside, 3, 0120777}}), "Entry 'lib/current' is outside of the target dir '" + target_.string() + "'")
        << outside;
  }
}

TEST_F(ZipUnpackTest, NamesOutsideTheTargetStopTheUnpackingAndEarlierEntriesStay) {
  for (const std::string name : {"../x", "a/../../x", "/abs/x"}) {
    fs::remove_all(target_);
    EXPECT_EQ(failureOf({{"first", "1"}, {name, "bad"}}), "Entry '" + name + "' is outside of the target dir '" + target_.string() + "'");
    EXPECT_EQ(readFile(target_ / "first"), "1") << name;
  }
  fs::remove_all(target_);
  EXPECT_NE(failureOf({{"twice", "1"}, {"twice", "2"}}).find("exists"), std::string::npos);
  EXPECT_EQ(readFile(target_ / "twice"), "1");
}

TEST_F(ZipUnpackTest, StopRequestEndsBeforeTheNextEntry) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(ZipFuncs::unpackZip(writeZip({{"a", "1"}}), target_, stop.get_token()), quill::runtime::CancellationException);
  EXPECT_FALSE(fs::exists(target_ / "a"));
  ZipFuncs::unpackZip(writeZip({}), target_);
}

TEST_F(ZipUnpackTest, UntarReportsTarsFailureWithItsOutput) {
  fs::create_directories(target_);
  const fs::path missing = root_ / "missing.tar.gz";
  std::string message;
  try {
    quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> { co_await TarFuncs::untar(missing, target_); },
                                quill::runtime::Context(quill::runtime::dispatchers::Default()));
  } catch (const quill::util::IOException& error) {
    message = error.what();
  }
  const std::string head = "Failed to extract tar '" + missing.string() + "' to '" + target_.string() + "'. Exit code 2), output:\n";
  EXPECT_EQ(message.rfind(head, 0), 0u) << message;
}

}  // namespace
}  // namespace app::archive
