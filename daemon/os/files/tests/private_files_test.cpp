// Private files and directories: the exclusive and truncating opens, the temporary names, and, where
// the system has them, the owner-only modes whatever the umask and descriptors closed in children.
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/os/files/private_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;
using app::daemon::os::files::createPrivateTemporary;
using app::daemon::os::files::makePrivateDirectory;
using app::daemon::os::files::openPrivateFile;
using app::daemon::os::files::PrivateOpen;
using app::daemon::testing::TempDir;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeAndClose(int fd, const std::string& text) {
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(::close(fd), 0);
}

TEST(PrivateFiles, ANewFileIsExclusiveAndTheTruncatingOpensReplaceTheContent) {
  TempDir dir;
  const fs::path file = dir.path() / "dump.log";
  writeAndClose(openPrivateFile(file, PrivateOpen::CreateNew), "first run, longer text");
  EXPECT_EQ(openPrivateFile(file, PrivateOpen::CreateNew), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(contentOf(file), "first run, longer text");
  writeAndClose(openPrivateFile(file, PrivateOpen::CreateOrTruncate), "second run");
  EXPECT_EQ(contentOf(file), "second run");
  writeAndClose(openPrivateFile(file, PrivateOpen::TruncateExisting), "third");
  EXPECT_EQ(contentOf(file), "third");
  EXPECT_EQ(openPrivateFile(dir.path() / "other.log", PrivateOpen::TruncateExisting), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() / "other.log"));
  EXPECT_EQ(openPrivateFile(dir.path() / "missing" / "dump.log", PrivateOpen::CreateOrTruncate), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(PrivateFiles, TemporariesKeepPrefixAndSuffixAndNeverMeetAnExistingFile) {
  TempDir dir;
  std::set<fs::path> names;
  for (int i = 0; i < 20; ++i) {
    fs::path made;
    const int fd = createPrivateTemporary(dir.path(), "archive-", ".tar.gz", made);
    writeAndClose(fd, std::to_string(i));
    const std::string name = made.filename().string();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(name.rfind("archive-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("archive-XXXXXX.tar.gz").size()) << name;
    EXPECT_TRUE(name.ends_with(".tar.gz")) << name;
    EXPECT_EQ(contentOf(made), std::to_string(i));  // no later temporary reopened an earlier one
    names.insert(made);
  }
  EXPECT_EQ(names.size(), 20u);
  fs::path made;
  EXPECT_EQ(createPrivateTemporary(dir.path() / "missing", "archive-", ".zip", made), -1);
  EXPECT_TRUE(made.empty());
}

TEST(PrivateFiles, ADirectoryLevelIsMadeOnceAndNeedsItsParent) {
  TempDir dir;
  EXPECT_EQ(makePrivateDirectory(dir.path() / "outputs"), 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "outputs"));
  EXPECT_EQ(makePrivateDirectory(dir.path() / "outputs"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(makePrivateDirectory(dir.path() / "a" / "b"), -1);
  EXPECT_EQ(errno, ENOENT);
}

#if !defined(_WIN32)
TEST(PrivateFiles, ModesAreOwnerOnlyUnderAnOpenUmaskAndDescriptorsCloseInChildren) {
  TempDir dir;
  const mode_t previous = ::umask(0);
  const int file = openPrivateFile(dir.path() / "a", PrivateOpen::CreateNew);
  fs::path made;
  const int temporary = createPrivateTemporary(dir.path(), "t-", ".zip", made);
  const int directory = makePrivateDirectory(dir.path() / "d");
  ::umask(previous);
  ASSERT_GE(file, 0);
  ASSERT_GE(temporary, 0);
  ASSERT_EQ(directory, 0);
  for (const int fd : {file, temporary}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ::close(fd);
  }
  EXPECT_EQ(fs::status(dir.path() / "d").permissions(), fs::perms::owner_all);
}
#endif

}  // namespace
