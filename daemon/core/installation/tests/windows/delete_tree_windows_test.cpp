// The tree deletion on Windows through its real calls, and the retry around it: a denied delete (a
// read-only file) reaches the retry with its native code 5 and is tried again, a file held open
// without shared deletion is a sharing violation that is not, and a directory link is removed, not walked.

#include "applib/logger/recording_logger.h"
#include "daemon/core/installation/rename_directory.h"
#include "daemon/core/installation/windows_retry.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "kernel/runtime/runtime.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace app::daemon::installation {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::logger::Level;

// The native code of the deletion's failure; 0 when it succeeded.
int deletionFailure(const fs::path& directory) {
  try {
    deleteTree(directory);
    return 0;
  } catch (const fs::filesystem_error& failure) {
    EXPECT_EQ(&failure.code().category(), &std::system_category()) << failure.what();
    return failure.code().value();
  }
}

// A bundle directory with a nested file of its own.
fs::path bundleIn(const fs::path& root) {
  const fs::path bundle = root / "velmorad";
  fs::create_directories(bundle / "bin");
  std::ofstream(bundle / "bin" / "velmorad.exe") << "x";
  std::ofstream(bundle / "VERSION-OVERRIDE") << "1.2.3";
  return bundle;
}

void setReadOnly(const fs::path& file, bool readOnly) {
  ASSERT_NE(SetFileAttributesW(file.wstring().c_str(), readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL), 0);
}

// Runs the retry around `action` in the test dispatcher's virtual time; answers the number of calls.
int retried(const std::string& description, const std::function<void(int call)>& action) {
  int calls = 0;
  const auto dispatcher = rt::TestDispatcher::Create();
  rt::RunBlocking(
      [&]() -> rt::Task<void> {
        co_await WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows(description, [&] { action(++calls); }, app::os::Os::Windows);
      },
      rt::Context(dispatcher));
  return calls;
}

TEST(WindowsDeleteTree, AWholeTreeGoesAndAMissingOneIsNoFailure) {
  app::daemon::testing::TempDir temp("velmora-delete-");
  const fs::path bundle = bundleIn(temp.path());
  EXPECT_EQ(deletionFailure(bundle), 0);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(deletionFailure(temp.path() / "absent"), 0);
}

TEST(WindowsDeleteTree, ADeniedDeleteReachesTheRetryWithCodeFiveAndIsTriedAgain) {
  app::daemon::testing::TempDir temp("velmora-delete-");
  const fs::path bundle = bundleIn(temp.path());
  const fs::path locked = bundle / "bin" / "velmorad.exe";
  setReadOnly(locked, true);
  EXPECT_EQ(deletionFailure(bundle), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(bundle / "VERSION-OVERRIDE")) << "the other entries are still deleted";

  auto log = std::make_shared<app::logger::RecordingLogger>();
  const auto handle = app::logger::Companion::instance()->setGlobalDelegate(log);
  const std::string description = "delete " + bundle.string();
  const int calls = retried(description, [&](int call) {
    if (call == 3) setReadOnly(locked, false);  // the scanner that held the file lets go
    deleteTree(bundle);
  });
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(log->messages(Level::DEBUG), std::vector<std::string>({description + ": attempt 1/5 failed with AccessDeniedException",
                                                                   description + ": attempt 2/5 failed with AccessDeniedException"}));
}

TEST(WindowsDeleteTree, ASharingViolationIsNotRetried) {
  app::daemon::testing::TempDir temp("velmora-delete-");
  const fs::path bundle = bundleIn(temp.path());
  const HANDLE held = CreateFileW((bundle / "bin" / "velmorad.exe").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const int code = deletionFailure(bundle);
  if (code == 0) {
    CloseHandle(held);
    GTEST_SKIP() << "this system deletes a file that another handle holds without sharing its deletion";
  }
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);

  auto log = std::make_shared<app::logger::RecordingLogger>();
  const auto handle = app::logger::Companion::instance()->setGlobalDelegate(log);
  int calls = 0;
  EXPECT_THROW(calls = retried("delete " + bundle.string(), [&](int) { deleteTree(bundle); }), fs::filesystem_error);
  CloseHandle(held);
  EXPECT_TRUE(log->messages(Level::DEBUG).empty());
  EXPECT_TRUE(fs::exists(bundle / "bin" / "velmorad.exe"));
}

TEST(WindowsDeleteTree, ADirectoryLinkIsRemovedWithoutDeletingWhatItPointsAt) {
  app::daemon::testing::TempDir temp("velmora-delete-");
  const fs::path bundle = bundleIn(temp.path());
  fs::create_directories(temp.path() / "elsewhere");
  std::ofstream(temp.path() / "elsewhere" / "keep.txt") << "kept";
  if (CreateSymbolicLinkW((bundle / "link").wstring().c_str(), (temp.path() / "elsewhere").wstring().c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    GTEST_SKIP() << "no directory links here: CreateSymbolicLinkW failed, error=" << GetLastError();
  }
  ASSERT_NE(GetFileAttributesW((bundle / "link").wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(deletionFailure(bundle), 0);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(temp.path() / "elsewhere" / "keep.txt"));
}

}  // namespace
}  // namespace app::daemon::installation
