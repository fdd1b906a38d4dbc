// The Win32 half of the file layer on real files: metadata and identity, the identity check of
// two paths, drives, links, deletion and attribute changes.
#include "ombrix/windows/win32/windows_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/win32/tests/win32_test_support.h"

namespace ombrix::windows {
namespace {

using testing::Ok;
using testing::TemporaryFolder;
using testing::Wide;
using testing::WriteFile;

bool Exists(const std::u16string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Whether the system marks a read-only file for deletion through its handle (the extended
// disposition that ignores the attribute), tried on a file of its own.
bool DeletesReadOnlyFiles(const TemporaryFolder& folder) {
  const auto probe = folder.Child(u"read-only-probe");
  WriteFile(probe, "");
  SetFileAttributesW(Wide(probe).c_str(), FILE_ATTRIBUTE_READONLY);
  HANDLE handle = CreateFileW(Wide(probe).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FILE_DISPOSITION_INFO_EX disposition{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                       FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  const bool marked = handle != INVALID_HANDLE_VALUE &&
                      SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &disposition, sizeof disposition);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  SetFileAttributesW(Wide(probe).c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(Wide(probe).c_str());
  return marked;
}

TEST(Win32Files, MetadataOfFileAndFolderAndTheIdentityOfAnOpenedFile) {
  TemporaryFolder folder;
  const auto file = folder.Child(u"data.bin");
  WriteFile(file, "12345");

  const WinFileInfo info = Ok(platform::ReadFileInfo(file, 2));
  EXPECT_EQ(info.kind, WinKind::kRegular);
  EXPECT_EQ(info.size, 5u);
  ASSERT_TRUE(info.last_write_time.has_value());
  EXPECT_GT(info.last_write_time->seconds, 1'600'000'000);
  EXPECT_EQ(Ok(platform::ReadFileInfo(folder.path(), 2)).kind, WinKind::kDirectory);

  HANDLE opened = CreateFileW(Wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  const WinFileInfo by_handle = Ok(platform::ReadOpenedFileInfo(opened));
  CloseHandle(opened);
  EXPECT_EQ(by_handle.identity, info.identity);
  EXPECT_EQ(by_handle.size, 5u);
}

TEST(Win32Files, MissingPathsAndPathsWithNulFail) {
  TemporaryFolder folder;
  auto missing = platform::ReadFileInfo(folder.Child(u"absent"), 2);
  ASSERT_TRUE(std::holds_alternative<WindowsFailure>(missing));
  EXPECT_EQ(std::get<WindowsFailure>(missing).hresult, HresultFromWin32(ERROR_FILE_NOT_FOUND));
  const std::u16string with_nul = folder.path() + std::u16string(1, u'\0') + u"x";
  EXPECT_TRUE(std::holds_alternative<WindowsFailure>(platform::ReadFileInfo(with_nul, 2)));
  EXPECT_TRUE(std::holds_alternative<platform::PathFailure>(platform::SameFile(with_nul, folder.path())));
}

TEST(Win32Files, SameFileComparesIdentitiesNotSpellings) {
  TemporaryFolder folder;
  const auto first = folder.Child(u"first.txt"), second = folder.Child(u"second.txt");
  WriteFile(first, "a");
  WriteFile(second, "a");
  EXPECT_TRUE(std::get<bool>(platform::SameFile(first, folder.path() + u"\\.\\FIRST.TXT")));
  EXPECT_FALSE(std::get<bool>(platform::SameFile(first, second)));
  // A failure names the path it concerns, either of the two.
  const auto absent = folder.Child(u"absent");
  for (const auto& [one, other] : {std::pair{first, absent}, std::pair{absent, first}}) {
    auto failed = platform::SameFile(one, other);
    ASSERT_TRUE(std::holds_alternative<platform::PathFailure>(failed));
    const auto& failure = std::get<platform::PathFailure>(failed);
    EXPECT_EQ(failure.failure.hresult, HresultFromWin32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(failure.path, absent);
    EXPECT_EQ(failure.message, messages::kSameFile);
  }
}

TEST(Win32Files, DrivesAndStoreSpace) {
  const std::uint32_t drives = platform::LogicalDrives();
  EXPECT_NE(drives & (1u << 2), 0u) << "no C: drive";
  const auto roots = RootDirectoriesOf(drives);
  EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
  auto space = platform::FileStoreSpace(u"C:\\");
  ASSERT_TRUE(std::holds_alternative<platform::StoreSpace>(space));
  EXPECT_GT(std::get<platform::StoreSpace>(space).total, 0u);
  EXPECT_LE(std::get<platform::StoreSpace>(space).available, std::get<platform::StoreSpace>(space).total);
}

TEST(Win32Files, LinkToAFileIsReadAsALinkAndDeletedAlone) {
  TemporaryFolder folder;
  const auto target = folder.Child(u"target.txt"), link = folder.Child(u"link.txt");
  WriteFile(target, "linked");
  if (auto failure = platform::CreateSymbolicLink(target, link))
    GTEST_SKIP() << "no symbolic links here: " << failure->message << ": " << TextOf(failure->failure);
  const DWORD made = GetFileAttributesW(Wide(link).c_str());
  if (made == INVALID_FILE_ATTRIBUTES || (made & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "this system reported a symbolic link made but shows no reparse point at its path";
  const WinFileInfo own = Ok(platform::ReadFileInfo(link, 0));
  EXPECT_EQ(own.kind, WinKind::kSymlink);
  const WinFileInfo followed = Ok(platform::ReadFileInfo(link, 2));
  EXPECT_EQ(followed.kind, WinKind::kRegular);
  EXPECT_EQ(followed.size, 6u);
  EXPECT_EQ(platform::DeleteEntry(link, false), std::nullopt);
  EXPECT_FALSE(Exists(link));
  EXPECT_TRUE(Exists(target));
}

TEST(Win32Files, DeletionOfFilesAndFolders) {
  TemporaryFolder folder;
  const auto tree = folder.Child(u"tree");
  ASSERT_TRUE(CreateDirectoryW(Wide(tree).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Wide(tree + u"\\inner").c_str(), nullptr));
  WriteFile(tree + u"\\inner\\leaf.txt", "x");
  WriteFile(tree + u"\\top.txt", "y");

  auto refused = platform::DeleteEntry(tree, false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, messages::kDeleteDirectory);
  EXPECT_EQ(refused->failure.hresult, HresultFromWin32(ERROR_DIR_NOT_EMPTY));

  EXPECT_EQ(platform::DeleteEntry(tree + u"\\top.txt", false), std::nullopt);
  EXPECT_FALSE(Exists(tree + u"\\top.txt"));
  EXPECT_EQ(platform::DeleteEntry(tree, true), std::nullopt);
  EXPECT_FALSE(Exists(tree));

  auto missing = platform::DeleteEntry(tree, true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message, messages::kDetectType);
}

TEST(Win32Files, AttributesAndTimesChange) {
  TemporaryFolder folder;
  const auto file = folder.Child(u"changed.txt");
  WriteFile(file, "z");
  platform::AttributeChange change;
  change.file_attributes = FILE_ATTRIBUTE_READONLY;
  change.modification_time = UnixTime{1'000'000'000, 0};
  change.access_time = UnixTime{1'100'000'000, 0};
  ASSERT_EQ(platform::ChangeAttributes(file, change), std::nullopt);

  const WinFileInfo info = Ok(platform::ReadFileInfo(file, 2));
  EXPECT_NE(info.file_attributes & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(info.last_write_time.has_value());
  EXPECT_EQ(info.last_write_time->seconds, 1'000'000'000);
  ASSERT_TRUE(info.last_access_time.has_value());
  EXPECT_EQ(info.last_access_time->seconds, 1'100'000'000);

  // A read-only file is still deleted, through its handle.
  if (!DeletesReadOnlyFiles(folder)) GTEST_SKIP() << "this system cannot delete a read-only file through its handle";
  EXPECT_EQ(platform::DeleteEntry(file, false), std::nullopt);
  EXPECT_FALSE(Exists(file));
}

}  // namespace
}  // namespace ombrix::windows
