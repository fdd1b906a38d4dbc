// Unpacking's file calls on Windows: an archive opened under a name outside the code page, and an
// entry's times set to the 100-nanosecond tick, the access time kept when the entry has none.

#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/toolagent/archive/platform/entry_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace app::archive::platform {
namespace {

namespace fs = std::filesystem;

class EntryFilesWindows : public ::testing::Test {
 protected:
  app::daemon::testing::TempDir temp_{"entry-files-"};
  const fs::path dir_ = temp_.path();
};

uint64_t Ticks(const FILETIME& time) { return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

struct Times {
  uint64_t accessed = 0;
  uint64_t modified = 0;
};

Times TimesOf(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return {Ticks(data.ftLastAccessTime), Ticks(data.ftLastWriteTime)};
}

constexpr uint64_t kTicksAt1970 = 116444736000000000;

TEST_F(EntryFilesWindows, AnArchiveOpensUnderAWideName) {
  const fs::path zip = dir_ / L"d\u00e9p\u00f4t-\u4e2d.zip";
  {
    struct archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    ASSERT_EQ(archive_write_open_filename_w(writer, zip.c_str()), ARCHIVE_OK) << archive_error_string(writer);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "bin/agent.txt");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, 5);
    archive_write_header(writer, entry);
    archive_write_data(writer, "hello", 5);
    archive_entry_free(entry);
    archive_write_free(writer);
  }
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  ASSERT_EQ(openArchiveFile(reader, zip), ARCHIVE_OK) << archive_error_string(reader);
  archive_entry* entry = nullptr;
  ASSERT_EQ(archive_read_next_header(reader, &entry), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(entry), "bin/agent.txt");
  archive_read_free(reader);

  struct archive* missing = archive_read_new();
  archive_read_support_format_zip(missing);
  EXPECT_NE(openArchiveFile(missing, dir_ / L"\u4e2d-missing.zip"), ARCHIVE_OK);
  archive_read_free(missing);
}

TEST_F(EntryFilesWindows, TimesAreSetToTheTickAndAMissingAccessTimeStays) {
  const fs::path file = dir_ / "agent.txt";
  std::ofstream(file) << "x";
  setEntryTimes(file, EntryTime{1000000000, 250000000}, EntryTime{1000000100, 500000099});
  Times set = TimesOf(file);
  EXPECT_EQ(set.accessed, kTicksAt1970 + 1000000000ull * 10000000 + 2500000);
  EXPECT_EQ(set.modified, kTicksAt1970 + 1000000100ull * 10000000 + 5000000);  // below the tick is dropped

  setEntryTimes(file, std::nullopt, EntryTime{1200000000, 0});
  const Times kept = TimesOf(file);
  EXPECT_EQ(kept.accessed, set.accessed);
  EXPECT_EQ(kept.modified, kTicksAt1970 + 1200000000ull * 10000000);

  setEntryTimes(dir_ / "missing.txt", std::nullopt, EntryTime{1, 0});  // nothing to set: no failure
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
}

}  // namespace
}  // namespace app::archive::platform
