// The account calls on Windows: the user's name and profile as the system reports them, the running
// program's file, and the socket's own directories made and checked through them: made with an access
// list of the account alone, refused when another account owns one or others may write to it, in the
// shared Temp where a long temporary directory sends the daemon's socket. The names hold letters inside
// and outside the ANSI code page, as a user's profile folder does.

#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/platform/account.h"
#include "daemon/core/shared/platform/process_user_windows.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace app::daemon::shared {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLetters = "Jörg Жук 李";

std::string variable(const char* name) { return quill::util::EnvironmentVariable(name).value_or(""); }

// Sets a variable for this test and puts back what it was.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)), old_(quill::util::EnvironmentVariable(name_)) {
    quill::util::SetEnvironmentValue(name_, value);
  }
  ~ScopedVariable() { quill::util::SetEnvironmentValue(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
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

std::string accountSid() {
  std::vector<unsigned char> sid = processUserSid(GetCurrentProcess());
  wchar_t* text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidW(sid.data(), &text)) return {};
  const std::string out = quill::util::Utf8OfWide(text);
  LocalFree(text);
  return out;
}

// A directory made with the security descriptor `sddl` describes; false when the system refuses it.
bool makeDirectoryAs(const fs::path& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(quill::util::WideOfUtf8(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(path.c_str(), &attributes);
  LocalFree(descriptor);
  return made;
}

// The owner and access list the system reads back for `path`, in the descriptor language.
std::string descriptorOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  const bool converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  LocalFree(descriptor);
  if (!converted) return {};
  const std::string out = quill::util::Utf8OfWide(text);
  LocalFree(text);
  return out;
}

std::string refusalOf(const fs::path& directory) {
  try {
    CurrentAccount::checkOwnedAndClosed(directory);
    return "accepted";
  } catch (const quill::util::IllegalStateException& failure) {
    return failure.what();
  }
}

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
  const ScopedVariable home("HOME", quill::util::Utf8OfPath(scratch.path()));
  ASSERT_TRUE(CurrentAccount::home());
  EXPECT_EQ(DaemonPaths::userHome(), *CurrentAccount::home());
  EXPECT_NE(DaemonPaths::userHome(), scratch.path());
}

// Each letter of a variable reaches the path, however far outside the ANSI code page it lies.
TEST(DaemonPaths, VariablesBecomePathsWithEveryLetter) {
  const std::string local = "C:\\Users\\Jörg Жук 李\\AppData\\Local";
  const ScopedVariable localAppData("LOCALAPPDATA", local);
  EXPECT_EQ(DaemonPaths::envPath("LOCALAPPDATA"), fs::path(L"C:\\Users\\Jörg Жук 李\\AppData\\Local"));
  EXPECT_EQ(DaemonPaths::getSystemDataDirectory(), fs::path(L"C:\\Users\\Jörg Жук 李\\AppData\\Local"));
  EXPECT_EQ(DaemonPaths::getSystemDaemonDataDirectory(), fs::path(L"C:\\Users\\Jörg Жук 李\\AppData\\Local\\Velmora\\Daemon"));

  const ScopedVariable systemRoot("SystemRoot", "D:\\李");
  EXPECT_EQ(DaemonSocket::getSocketFallbackDirectory(), fs::path(L"D:\\李\\Temp"));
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

TEST(DaemonSocket, AnOwnDirectoryIsTheAccountsAloneAndTakesNothingFromItsParent) {
  const ScratchDirectory scratch;
  const std::string me = accountSid();
  ASSERT_FALSE(me.empty());
  // A parent that lets every user add files, as the shared Temp does.
  const fs::path parent = scratch.path() / "shared";
  ASSERT_TRUE(makeDirectoryAs(parent, "D:P(A;OICI;FA;;;" + me + ")(A;CI;0x100026;;;BU)"));
  const fs::path own = parent / "own";
  EXPECT_TRUE(CurrentAccount::makeOwnDirectory(own));
  EXPECT_FALSE(CurrentAccount::makeOwnDirectory(own));  // there already
  const std::string descriptor = descriptorOf(own);
  if (descriptor.find(";BU)") != std::string::npos || descriptorOf(parent).find(";BU)") == std::string::npos) {
    // Wine keeps an access list only where the file system keeps extended attributes.
    GTEST_SKIP() << "this system does not read access lists back as written: " << descriptorOf(parent);
  }
  EXPECT_EQ(descriptor, "O:" + me + "D:P(A;OICI;FA;;;" + me + ")");
  EXPECT_EQ(refusalOf(own), "accepted");
  EXPECT_EQ(refusalOf(parent), quill::util::Utf8OfPath(parent) + " can be written by other users");
}

TEST(DaemonSocket, ADirectoryOfAnotherOwnerIsRefused) {
  const ScratchDirectory scratch;
  const std::string me = accountSid();
  const fs::path foreign = scratch.path() / "foreign";
  // The administrators' group stands for another account: this process may give it a directory.
  if (!makeDirectoryAs(foreign, "O:BAD:P(A;OICI;FA;;;" + me + ")") || descriptorOf(foreign).rfind("O:BA", 0) != 0) {
    GTEST_SKIP() << "this system does not keep another owner: " << descriptorOf(foreign);
  }
  EXPECT_EQ(refusalOf(foreign), quill::util::Utf8OfPath(foreign) + " belongs to another user");
}

// %TEMP% of 65 bytes or more leaves no room for the daemon's socket: it goes to Temp below the
// Windows directory, into the user's own directory there, which a directory that another account made
// first at that name cannot stand in for.
TEST(DaemonSocket, ALongTemporaryDirectorySendsTheSocketToAnOwnDirectoryOfTheSharedTemp) {
  const ScratchDirectory scratch;
  const fs::path root = fs::path(L"C:\\vr" + std::to_wstring(GetCurrentProcessId()));
  fs::remove_all(root);
  fs::create_directories(root / "Temp");
  const fs::path temp = scratch.path() / std::wstring(70, L't');
  fs::create_directories(temp);
  {
    const ScopedVariable systemRoot("SystemRoot", quill::util::Utf8OfPath(root));
    const ScopedVariable tmp("TMP", quill::util::Utf8OfPath(temp));
    const fs::path own = root / "Temp" / ("velmorad-" + DaemonSocket::userNameHash());
    const std::string hash = DaemonSocket::stableHash(quill::util::Utf8OfPath(DaemonPaths::dataDirectory()));
    EXPECT_EQ(DaemonSocket::getSuitableSocketPath("velmorad"), own / ("velmorad-" + hash));
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_EQ(refusalOf(own), "accepted");

    fs::remove(own);
    if (makeDirectoryAs(own, "O:BAD:(A;OICI;FA;;;WD)") && descriptorOf(own).rfind("O:BA", 0) == 0) {
      try {
        DaemonSocket::getSuitableSocketPath("velmorad");
        ADD_FAILURE() << "took a directory that another account made";
      } catch (const quill::util::IllegalStateException& failure) {
        EXPECT_EQ(std::string(failure.what()), "Failed to find a suitable socket path for socket 'velmorad'");
      }
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace app::daemon::shared
