// The account calls on Windows: the user's name and profile as the system reports them, the running
// program's file, and the socket's own directories made and checked through them. The names hold
// letters inside and outside the ANSI code page, as a user's profile folder does.

#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/platform/account.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace app::daemon::shared {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLetters = "Jörg Жук 李";

std::string variable(const char* name) { return quill::util::EnvironmentVariable(name).value_or(""); }

// Sets a variable of this process for the life of the object, through the wide call, and puts back
// what was there.
class VariableSetting {
 public:
  VariableSetting(const wchar_t* name, const std::wstring& value) : name_(name) {
    std::wstring previous(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, previous.data(), static_cast<DWORD>(previous.size()));
    if (length != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) previous_ = previous.substr(0, length);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~VariableSetting() { SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

class ScratchDirectory {
 public:
  ScratchDirectory()
      : path_(fs::temp_directory_path() /
              quill::util::PathOfUtf8("account-" + std::string(kLetters) + "-" + std::to_string(GetCurrentProcessId()))) {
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
  if (!variable("USERPROFILE").empty()) EXPECT_TRUE(fs::equivalent(*home, quill::util::PathOfUtf8(variable("USERPROFILE"))));
}

// HOME, which a shell of another system may set, is not the profile folder of the account.
TEST(DaemonPaths, TheUsersHomeIsTheProfileFolderWhateverHomeSays) {
  const ScratchDirectory scratch;
  const VariableSetting home(L"HOME", scratch.path().wstring());
  ASSERT_TRUE(CurrentAccount::home());
  EXPECT_EQ(DaemonPaths::userHome(), *CurrentAccount::home());
  EXPECT_NE(DaemonPaths::userHome(), scratch.path());
}

// Each letter of a variable reaches the path, however far outside the ANSI code page it lies.
TEST(DaemonPaths, VariablesBecomePathsWithEveryLetter) {
  const fs::path local = fs::path(L"C:\\Users\\Jörg Жук 李\\AppData\\Local");
  const VariableSetting localAppData(L"LOCALAPPDATA", local.wstring());
  EXPECT_EQ(DaemonPaths::envPath("LOCALAPPDATA"), local);
  EXPECT_EQ(DaemonPaths::getSystemDataDirectory(), local);
  EXPECT_EQ(DaemonPaths::getSystemDaemonDataDirectory(), local / "Velmora" / "Daemon");

  const fs::path root = fs::path(L"D:\\李");
  const VariableSetting systemRoot(L"SystemRoot", root.wstring());
  EXPECT_EQ(DaemonSocket::getSocketFallbackDirectory(), root / "Temp");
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
