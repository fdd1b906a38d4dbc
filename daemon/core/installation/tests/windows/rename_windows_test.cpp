// The directory rename over MoveFileExW: its failures keep the native code, so that the retry tells
// access denied (5) from a sharing violation (32).

#include "daemon/core/installation/rename_directory.h"
#include "daemon/core/shared/tests/temp_dir.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace app::daemon::installation {
namespace {

namespace fs = std::filesystem;

// The native code of the rename's failure; 0 when it succeeded.
int renameFailure(const fs::path& from, const fs::path& to) {
  try {
    renameDirectory(from, to);
    return 0;
  } catch (const fs::filesystem_error& failure) {
    EXPECT_EQ(&failure.code().category(), &std::system_category());
    return failure.code().value();
  }
}

// A handle on `file` that shares neither writing nor deleting.
HANDLE holdExclusively(const fs::path& file) {
  return CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WindowsRename, ADirectoryMovesInOneStepAndAnExistingTargetIsRefused) {
  app::daemon::testing::TempDir temp("velmora-rename-");
  fs::create_directories(temp.path() / "current" / "bin");
  fs::create_directories(temp.path() / "taken");
  EXPECT_EQ(renameFailure(temp.path() / "current", temp.path() / "current.backup"), 0);
  EXPECT_TRUE(fs::exists(temp.path() / "current.backup" / "bin"));
  EXPECT_EQ(renameFailure(temp.path() / "current.backup", temp.path() / "taken"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(renameFailure(temp.path() / "absent", temp.path() / "elsewhere"), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsRename, AFileHeldOpenIsASharingViolationNotADenial) {
  app::daemon::testing::TempDir temp("velmora-rename-");
  std::ofstream(temp.path() / "held.txt") << "x";
  const HANDLE held = holdExclusively(temp.path() / "held.txt");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const int code = renameFailure(temp.path() / "held.txt", temp.path() / "moved.txt");
  CloseHandle(held);
  if (code == 0) GTEST_SKIP() << "this system renames a file that another handle holds without sharing its deletion";
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  EXPECT_NE(code, ERROR_ACCESS_DENIED);
}

TEST(WindowsRename, ADirectoryWithAFileHeldOpenInsideIsAccessDenied) {
  app::daemon::testing::TempDir temp("velmora-rename-");
  fs::create_directories(temp.path() / "bundle");
  std::ofstream(temp.path() / "bundle" / "velmorad.exe") << "x";
  const HANDLE held = holdExclusively(temp.path() / "bundle" / "velmorad.exe");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const int code = renameFailure(temp.path() / "bundle", temp.path() / "stale-1");
  CloseHandle(held);
  if (code == 0) GTEST_SKIP() << "this system renames a directory while a file inside it is held open";
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace app::daemon::installation
