// The account calls on Windows: the user's name and profile as the system reports them, the running
// program's file, and the socket's own directories made and checked through them.

#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/platform/account.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace app::daemon::shared {
namespace {

namespace fs = std::filesystem;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class ScratchDirectory {
 public:
  ScratchDirectory() : path_(fs::temp_directory_path() / ("account-" + std::to_string(GetCurrentProcessId()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CurrentAccount, NameAndProfileAreTheSystemsOwn) {
  const auto name = CurrentAccount::name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  if (!variable("USERNAME").empty()) EXPECT_EQ(*name, variable("USERNAME"));
  EXPECT_EQ(DaemonSocket::userName(), *name);

  const auto home = CurrentAccount::home();
  ASSERT_TRUE(home);
  EXPECT_TRUE(fs::is_directory(*home)) << home->string();
  if (!variable("USERPROFILE").empty()) EXPECT_TRUE(fs::equivalent(*home, variable("USERPROFILE")));
}

TEST(CurrentAccount, TheRunningProgramAndItsBundleDirectory) {
  const auto executable = CurrentAccount::executable();
  ASSERT_TRUE(executable);
  EXPECT_EQ(executable->filename(), "daemon_core_shared_windows_test.exe");
  EXPECT_TRUE(fs::is_regular_file(*executable));
  EXPECT_EQ(BundleFuncs::currentExecutable(), *executable);
  EXPECT_EQ(BundleFuncs::thisBundleDirectory(), fs::absolute(executable->parent_path().parent_path()));
}

TEST(DaemonSocket, OwnDirectoriesAreMadeOnceAndAnythingElseIsRefused) {
  const ScratchDirectory scratch;
  EXPECT_THROW(DaemonSocket::ensurePrivateDirectory(scratch.path() / "missing" / "below"), std::system_error);
  DaemonSocket::ensurePrivateDirectory(scratch.path() / "made");
  DaemonSocket::ensurePrivateDirectory(scratch.path() / "made");  // an existing one of ours is fine
  EXPECT_TRUE(fs::is_directory(scratch.path() / "made"));

  const fs::path file = scratch.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_THROW(DaemonSocket::ensurePrivateDirectory(file), quill::util::IllegalStateException);

  DaemonSocket::createSocketDirectories(scratch.path() / "a" / "b" / "qorl");
  EXPECT_TRUE(fs::is_directory(scratch.path() / "a" / "b"));
  EXPECT_FALSE(fs::exists(scratch.path() / "a" / "b" / "qorl"));
}

}  // namespace
}  // namespace app::daemon::shared
