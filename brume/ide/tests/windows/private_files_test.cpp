// Owner-only directories and files on the real system calls: the access lists they get, read back,
// the atomic replacement of a file and the checks of an existing directory.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brume/ide/core/platform/private_files_windows.h"
#include "brume/ide/core/private_files.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::core {
namespace {

using windows_tests::expect_owner_only;
using windows_tests::read_access_list;
using windows_tests::TempDirectory;
using windows_tests::widen;

using windows_tests::file_bytes;
using windows_tests::put_file;

TEST(PrivateFiles, ANewDirectoryHasOnlyTheOwnersEntryAndInheritsNothing) {
  TempDirectory base(L"brume-private-");
  const std::string dir = base.join("private");
  ASSERT_FALSE(create_private_directory(dir));
  expect_owner_only(widen(dir), 0x1301FF);
  EXPECT_FALSE(check_owned_by_current_user(dir));
  auto again = create_private_directory(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, IoKind::AlreadyExists) << again->text;
  EXPECT_NE(again->text.find("(os error 183)"), std::string::npos) << again->text;
  if (!windows_tests::system_keeps_dacls()) GTEST_SKIP() << windows_tests::kDaclsNotKept;
}

TEST(PrivateFiles, RestrictingAnInheritingDirectoryLeavesTheOneEntry) {
  TempDirectory base(L"brume-private-");
  const std::string dir = base.join("plain");
  ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr));
  ASSERT_FALSE(secure_existing_directory(dir));
  expect_owner_only(widen(dir), 0x1301FF);
  if (!windows_tests::system_keeps_dacls()) GTEST_SKIP() << windows_tests::kDaclsNotKept;
}

// The owner of a descriptor against the process token: the token's user is the current user, another
// account is not, and a descriptor that names no owner is nobody's.
TEST(PrivateFiles, AnOwnerIsTheTokensUserAndNoOwnerIsNobodys) {
  auto user = windows_tests::current_user_sid();
  ASSERT_FALSE(user.empty());
  std::vector<uint64_t> system(SECURITY_MAX_SID_SIZE / 8 + 1);
  DWORD system_size = DWORD(system.size() * 8);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &system_size));
  struct Case {
    const char* owner;
    PSID sid;
    bool mine;
  };
  for (const Case& c : {Case{"the token's user", user.data(), true},
                        Case{"LocalSystem", system.data(), false}, Case{"none", nullptr, false}}) {
    bool mine = !c.mine;
    EXPECT_EQ(windows_backend::owner_is_token_user(c.sid, mine), 0u) << c.owner;
    EXPECT_EQ(mine, c.mine) << c.owner;
  }
}

// While this process may not query its own token, the ownership check fails with that error rather
// than calling the path another user's.
TEST(PrivateFiles, AnUnreadableTokenIsAnErrorOfItsOwn) {
  TempDirectory base(L"brume-private-");
  const std::string dir = base.join("owned");
  ASSERT_FALSE(create_private_directory(dir));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), READ_CONTROL | WRITE_DAC, &token));
  PACL kept = nullptr;
  PSECURITY_DESCRIPTOR kept_descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &kept, nullptr,
                            &kept_descriptor),
            DWORD(ERROR_SUCCESS));
  ACL nobody{};
  ASSERT_TRUE(InitializeAcl(&nobody, sizeof nobody, ACL_REVISION));
  ASSERT_EQ(SetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &nobody, nullptr),
            DWORD(ERROR_SUCCESS));
  HANDLE probe = nullptr;
  const bool denied = !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &probe);
  const auto checked = denied ? check_owned_by_current_user(dir) : std::nullopt;
  // The token's own access list comes back before anything can fail.
  EXPECT_EQ(SetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, kept, nullptr),
            DWORD(ERROR_SUCCESS));
  LocalFree(kept_descriptor);
  CloseHandle(token);
  if (!denied) {
    CloseHandle(probe);
    GTEST_SKIP() << "this system lets a process query its token whatever the token's access list";
  }
  ASSERT_TRUE(checked) << "a check without the token cannot pass";
  EXPECT_NE(checked->text, dir + " belongs to another user");
  EXPECT_NE(checked->text.find("(os error 5)"), std::string::npos) << checked->text;
}

TEST(PrivateFiles, AnExistingDirectoryMustBeOneAndExist) {
  TempDirectory base(L"brume-private-");
  const std::string file = base.join("file");
  ASSERT_FALSE(write_file_atomically(file, "x"));
  auto not_dir = secure_existing_directory(file);
  ASSERT_TRUE(not_dir);
  EXPECT_EQ(not_dir->kind, IoKind::InvalidInput);
  EXPECT_EQ(not_dir->text, file + " is not a directory");
  const std::string missing = base.join("missing");
  auto gone = secure_existing_directory(missing);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, IoKind::NotFound);
  EXPECT_EQ(gone->text.rfind("cannot read " + missing + ": ", 0), 0u) << gone->text;
}

TEST(PrivateFiles, AnAtomicWriteReplacesTheFileWithAnOwnerOnlyOneAndLeavesNoTemporary) {
  TempDirectory base(L"brume-private-");
  const std::string target = base.join("report.json");
  put_file(target, "the old content, much longer than the new");
  ASSERT_FALSE(write_file_atomically(target, "{\"a\":1}"));
  EXPECT_EQ(file_bytes(target), "{\"a\":1}");
  expect_owner_only(widen(target), 0x13019F);
  EXPECT_EQ(TempDirectory::names(base.wide()), std::vector<std::wstring>{L"report.json"});
  ASSERT_FALSE(write_file_atomically(target, ""));
  EXPECT_EQ(file_bytes(target), "");
  if (!windows_tests::system_keeps_dacls()) GTEST_SKIP() << windows_tests::kDaclsNotKept;
}

TEST(PrivateFiles, AnAtomicWriteFailsBeforeCreatingAnything) {
  TempDirectory base(L"brume-private-");
  struct Case {
    std::string path;
    IoKind kind;
    std::string text_start;
  };
  const std::string in_missing = base.join("missing\\file.txt");
  for (const Case& c : {Case{"C:\\", IoKind::InvalidInput, "C:\\ names no file in a directory"},
                        Case{base.join(".."), IoKind::InvalidInput, base.join("..") + " names no file in a directory"},
                        Case{in_missing, IoKind::NotFound, "cannot write " + in_missing + ": "}}) {
    auto failed = write_file_atomically(c.path, "data");
    ASSERT_TRUE(failed) << c.path;
    EXPECT_EQ(failed->kind, c.kind) << c.path << ": " << failed->text;
    EXPECT_EQ(failed->text.rfind(c.text_start, 0), 0u) << failed->text;
  }
  EXPECT_TRUE(TempDirectory::names(base.wide()).empty());
}

TEST(PrivateFiles, RandomIdsAreEightCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto rid = random_id();
    ASSERT_TRUE(rid.id) << rid.error->text;
    ASSERT_EQ(rid.id->size(), 8u);
    EXPECT_EQ(rid.id->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *rid.id;
    seen.insert(*rid.id);
  }
  EXPECT_GT(seen.size(), 60u) << "the ids come from a random source";
}

}  // namespace
}  // namespace brume::core
