// Whole-file reads on Windows: a regular file's bytes, a missing path told apart from a failure,
// and a directory or a device refused instead of read.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "brume/ide/core/file_read.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::core {
namespace {

using windows_tests::put_file;
using windows_tests::TempDirectory;

TEST(FileReadWindows, ReadsARegularFileWholeAndShowsItToTheCheck) {
  TempDirectory dir(L"brume-read-");
  const std::string path = dir.join("data.bin");
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  put_file(path, bytes);
  const FileRead read = read_regular_file(path);
  EXPECT_FALSE(read.missing);
  ASSERT_FALSE(read.error) << read.error->text;
  EXPECT_EQ(read.bytes, bytes) << "more than one 64 KiB chunk";

  FileReadOptions refuse;
  refuse.check = [](const struct stat& st) -> std::optional<std::string> {
    if (S_ISREG(st.st_mode) && st.st_size == 200000) return "refused by its attributes";
    return std::nullopt;
  };
  const FileRead refused = read_regular_file(path, refuse);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text, "refused by its attributes");
}

TEST(FileReadWindows, MissingDirectoryAndDeviceAreToldApart) {
  TempDirectory dir(L"brume-read-");
  const FileRead missing = read_regular_file(dir.join("missing"));
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.error);
  EXPECT_TRUE(read_regular_file(dir.join("no\\such\\dir")).missing);

  const FileRead directory = read_regular_file(dir.path());
  ASSERT_TRUE(directory.error);
  EXPECT_EQ(directory.error->kind, IoKind::IsADirectory);

  const FileRead device = read_regular_file("NUL");
  ASSERT_TRUE(device.error) << "a device is no regular file";
  EXPECT_EQ(device.error->text, "it is not a regular file");
}

}  // namespace
}  // namespace brume::core
