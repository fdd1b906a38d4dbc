// Staging, deleting and moving aside bundle directories, in real temporary directories.

#include "daemon/core/installation/bundle_directories.h"

#include "applib/logger/recording_logger.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace app::daemon::installation {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::logger::Level;
using rt::Task;

// Runs one suspending operation to its end on this thread.
void run(std::function<Task<void>()> operation) { rt::RunBlocking(std::move(operation)); }

// A staging step that does its work at once.
std::function<Task<void>(const fs::path&)> staging(std::function<void(const fs::path&)> step) {
  return [step = std::move(step)](const fs::path& directory) -> Task<void> {
    step(directory);
    co_return;
  };
}

class Bundles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bd-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  void write(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path root_;
  std::shared_ptr<app::logger::RecordingLogger> logger_ = std::make_shared<app::logger::RecordingLogger>();
};

TEST_F(Bundles, StagedInstallMovesTheFilledStagingOntoTheTarget) {
  run([&] {
    return StagedInstallFuncs::stagedInstall(logger_, root_ / "tmp", root_ / "current",
                                             staging([&](const fs::path& at) { write(at / "velmorad" / "bin" / "velmorad"); }));
  });
  EXPECT_TRUE(fs::exists(root_ / "current" / "velmorad" / "bin" / "velmorad"));
  EXPECT_TRUE(entries(root_ / "tmp").empty());
  EXPECT_EQ(logger_->messages(Level::INFO), std::vector<std::string>({"Installed " + (root_ / "current").string()}));
}

TEST_F(Bundles, AFailingStagingStepLeavesNoStagingAndPassesItsFailureOn) {
  fs::path seen;
  EXPECT_THROW(run([&] {
                 return StagedInstallFuncs::stagedInstall(logger_, root_ / "tmp", root_ / "current", staging([&](const fs::path& at) {
                                                            seen = at;
                                                            write(at / "half");
                                                            throw std::runtime_error("copy failed");
                                                          }));
               }),
               std::runtime_error);
  EXPECT_EQ(seen.filename().string().substr(0, 8), "staging-");
  EXPECT_EQ(seen.filename().string().size(), 8u + 36u);
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(root_ / "current"));
}

TEST_F(Bundles, AnExistingTargetFailsTheFinalMove) {
  write(root_ / "current" / "old");
  EXPECT_THROW(run([&] {
                 return StagedInstallFuncs::stagedInstall(logger_, root_ / "tmp", root_ / "current",
                                                          staging([&](const fs::path& at) { write(at / "new"); }));
               }),
               fs::filesystem_error);
  EXPECT_TRUE(entries(root_ / "tmp").empty());
  EXPECT_EQ(entries(root_ / "current"), std::vector<std::string>({"old"}));
}

TEST_F(Bundles, CopyKeepsLinksAsLinksAndOverwritesNothing) {
  write(root_ / "src" / "bin" / "velmorad", "program");
  fs::create_symlink("bin/velmorad", root_ / "src" / "link");
  fs::create_directories(root_ / "dst" / "bin");  // an existing directory is reused
  StagedInstallFuncs::copyIntoStaging(root_ / "src", root_ / "dst");
  EXPECT_TRUE(fs::is_symlink(root_ / "dst" / "link"));
  EXPECT_EQ(fs::read_symlink(root_ / "dst" / "link"), "bin/velmorad");

  write(root_ / "again" / "bin" / "velmorad", "old");
  EXPECT_THROW(StagedInstallFuncs::copyIntoStaging(root_ / "src", root_ / "again"), fs::filesystem_error);
  std::ifstream kept(root_ / "again" / "bin" / "velmorad");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "old");
}

TEST_F(Bundles, LeftoversAreTmpAndStaleEntriesOnly) {
  write(root_ / "tmp" / "staging-1" / "velmorad" / "bin" / "velmorad");
  write(root_ / "stale-1234" / "f");
  write(root_ / "stale-other" / "deep" / "f");
  write(root_ / "stale" / "f");
  write(root_ / "current" / "f");
  run([&] { return BundleDirectoriesFuncs::deleteInstallationLeftovers(root_, logger_); });
  EXPECT_EQ(entries(root_), std::vector<std::string>({"current", "stale"}));
  EXPECT_TRUE(logger_->messages(Level::WARN).empty());
}

TEST_F(Bundles, LeftoversOfAMissingBundlesDirectoryAreNothing) {
  run([&] { return BundleDirectoriesFuncs::deleteInstallationLeftovers(root_ / "absent", logger_); });
  EXPECT_TRUE(logger_->records.empty());
}

TEST_F(Bundles, DeleteSafeOfAMissingDirectoryDoesNothing) {
  run([&] { return BundleDirectoriesFuncs::deleteBundleDirectorySafe(root_ / "absent", logger_); });
  EXPECT_TRUE(logger_->records.empty());
}

TEST_F(Bundles, AnUndeletableDirectoryIsMovedAsideAsStale) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes what the permissions forbid";
  write(root_ / "current.backup" / "locked" / "f");
  fs::permissions(root_ / "current.backup" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  run([&] { return BundleDirectoriesFuncs::deleteOrMoveAsideBundleDirectory(root_ / "current.backup", logger_); });
  const auto names = entries(root_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 6), "stale-");
  const auto warnings = logger_->messages(Level::WARN);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Cannot delete " + (root_ / "current.backup").string() +
                             ", moving it aside. Processes that run from it: none");
  fs::permissions(root_ / names[0] / "locked", fs::perms::owner_all);
}

TEST_F(Bundles, DirectoriesThatAreNotSafelyOursAreRefusedBeforeAnyDeletion) {
  struct Case {
    fs::path directory;
    std::string why;
  };
  std::vector<Case> cases = {{"relative/bundles", "the path is not absolute"}, {"/", "it is a file-system root"}};
  fs::path foreign;
  if (::geteuid() == 0) {
    foreign = root_ / "foreign";
    write(foreign / "f");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/usr/share";
  }
  cases.push_back({foreign, "it is owned by user " + std::to_string(::geteuid() == 0 ? 65534 : 0) + ", not by this user"});
  for (const auto& c : cases) {
    try {
      run([&] { return BundleDirectoriesFuncs::deleteBundleDirectory(c.directory, logger_); });
      ADD_FAILURE() << c.directory << " was not refused";
    } catch (const quill::util::IllegalStateException& refusal) {
      EXPECT_EQ(std::string(refusal.what()), "Refusing to touch " + c.directory.string() + ": " + c.why);
    }
    // The safe form passes a refusal on: it is not an I/O failure to shrug off.
    if (fs::exists(c.directory)) {
      EXPECT_THROW(run([&] { return BundleDirectoriesFuncs::deleteBundleDirectorySafe(c.directory, logger_); }),
                   quill::util::IllegalStateException)
          << c.directory;
    }
  }
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(foreign / "f"));
  }
}

// The retries in the test dispatcher's virtual time: the waits are what it advanced.
struct Retried {
  int calls = 0;
  std::vector<rt::Duration> attemptsAt;  // when each attempt ran
  std::shared_ptr<app::logger::RecordingLogger> log = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(log);

  void run(app::os::Os os, std::function<void(int call)> action) {
    const auto dispatcher = rt::TestDispatcher::Create();
    rt::RunBlocking(
        [&]() -> Task<void> {
          co_await WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move a", [&] {
            attemptsAt.push_back(dispatcher->Now());
            action(++calls);
          }, os);
        },
        rt::Context(dispatcher));
  }
};

[[noreturn]] void failWith(int code, const std::error_category& category) {
  throw fs::filesystem_error("rename", "a", "b", std::error_code(code, category));
}

constexpr int kSharingViolation = 32;

TEST(WindowsRetry, AccessDeniedIsRetriedWithGrowingSuspendingWaits) {
  Retried retried;
  retried.run(app::os::Os::Windows, [](int call) {
    if (call <= 2) failWith(WindowsRetryFuncs::ERROR_ACCESS_DENIED, std::system_category());
  });
  EXPECT_EQ(retried.calls, 3);
  EXPECT_EQ(retried.attemptsAt, std::vector<rt::Duration>({rt::Duration::zero(), std::chrono::milliseconds(200),
                                                           std::chrono::milliseconds(600)}));
  EXPECT_EQ(retried.log->messages(Level::DEBUG), std::vector<std::string>({"move a: attempt 1/5 failed with AccessDeniedException",
                                                                           "move a: attempt 2/5 failed with AccessDeniedException"}));

  Retried denied;
  EXPECT_THROW(denied.run(app::os::Os::Windows, [](int) { failWith(WindowsRetryFuncs::ERROR_ACCESS_DENIED, std::system_category()); }),
               fs::filesystem_error);
  EXPECT_EQ(denied.calls, 5);
  EXPECT_EQ(denied.attemptsAt.back(), std::chrono::milliseconds(2000));
}

TEST(WindowsRetry, OtherFailuresAndOtherSystemsGetOneAttempt) {
  struct Case {
    std::string what;
    app::os::Os os;
    int code;
    const std::error_category& category;
  };
  const std::vector<Case> cases = {
      {"a sharing violation", app::os::Os::Windows, kSharingViolation, std::system_category()},
      {"a missing file", app::os::Os::Windows, 2, std::system_category()},
      {"a denial without the native code", app::os::Os::Windows, EACCES, std::generic_category()},
      {"a denial on Linux", app::os::Os::Linux, WindowsRetryFuncs::ERROR_ACCESS_DENIED, std::system_category()},
      {"a denial on macOS", app::os::Os::Mac, WindowsRetryFuncs::ERROR_ACCESS_DENIED, std::system_category()},
  };
  for (const auto& c : cases) {
    Retried retried;
    EXPECT_THROW(retried.run(c.os, [&](int) { failWith(c.code, c.category); }), fs::filesystem_error) << c.what;
    EXPECT_EQ(retried.calls, 1) << c.what;
    EXPECT_TRUE(retried.log->messages(Level::DEBUG).empty()) << c.what;
  }
}

TEST(WindowsRetry, CancellingTheWaitEndsTheRetries) {
  const auto dispatcher = rt::TestDispatcher::Create();
  int calls = 0;
  rt::RunBlocking(
      [&]() -> Task<void> {
        const rt::Scope scope = co_await rt::CurrentScope();
        const auto retrying = scope.Launch([&]() -> Task<void> {
          co_await WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move a", [&] {
            ++calls;
            failWith(WindowsRetryFuncs::ERROR_ACCESS_DENIED, std::system_category());
          }, app::os::Os::Windows);
        });
        co_await rt::Delay(std::chrono::milliseconds(100));
        EXPECT_EQ(calls, 1);
        retrying->Cancel();
        co_await rt::JoinNonCancellable(retrying);
        EXPECT_TRUE(retrying->IsCancelled());
        EXPECT_EQ(dispatcher->Now(), std::chrono::milliseconds(100)) << "the cancelled wait ends at once";
      },
      rt::Context(dispatcher));
  EXPECT_EQ(calls, 1) << "no attempt after the cancellation";
}

}  // namespace
}  // namespace app::daemon::installation
