// The manifest's entry attributes on Windows: a file's kind, size and modification time, a directory
// as neither file nor link, no POSIX mode, and the failure of a missing entry.

#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/remdev/thinclient/platform/entry_status.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform {
namespace {

namespace fs = std::filesystem;

TEST(EntryStatusWindows, FilesDirectoriesAndMissingEntries) {
  app::daemon::testing::TempDir temp("entry-status-");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "lib");
  const fs::path file = dir / "product-info.json";
  std::ofstream(file, std::ios::binary) << std::string(70000, 'x');
  // 2020-09-13 12:26:40.123 UTC
  constexpr uint64_t kTicks = 116444736000000000ull + 1600000000123ull * 10000;
  const FILETIME modified{static_cast<DWORD>(kTicks), static_cast<DWORD>(kTicks >> 32)};
  HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  SetFileTime(handle, nullptr, nullptr, &modified);
  CloseHandle(handle);

  const EntryStatus status = entryStatusOf(file);
  EXPECT_EQ(status.kind, EntryStatus::Kind::File);
  EXPECT_EQ(status.size, 70000);
  EXPECT_EQ(status.modifiedMillis, 1600000000123);
  EXPECT_EQ(status.mode, 0u);
  EXPECT_EQ(entryStatusOf(dir / "lib").kind, EntryStatus::Kind::Other);
  try {
    entryStatusOf(dir / "missing");
    ADD_FAILURE() << "a missing entry was read";
  } catch (const fs::filesystem_error& failure) {
    EXPECT_EQ(failure.path1(), dir / "missing");
    EXPECT_EQ(failure.code().value(), ERROR_FILE_NOT_FOUND);
  }
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::platform
