// Staging, deleting and moving aside bundle directories, in real temporary directories.

#include "daemon/core/installation/bundle_directories.h"

#include "applib/logger/recording_logger.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace app::daemon::installation {
namespace {

namespace fs = std::filesystem;
using app::logger::Level;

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
  StagedInstallFuncs::stagedInstall(logger_, root_ / "tmp", root_ / "current",
                                    [&](const fs::path& staging) { write(staging / "velmorad" / "bin" / "velmorad"); });
  EXPECT_TRUE(fs::exists(root_ / "current" / "velmorad" / "bin" / "velmorad"));
  EXPECT_TRUE(entries(root_ / "tmp").empty());
  EXPECT_EQ(logger_->messages(Level::INFO), std::vector<std::string>({"Installed " + (root_ / "current").string()}));
}

TEST_F(Bundles, AFailingStagingStepLeavesNoStagingAndPassesItsFailureOn) {
  fs::path seen;
  EXPECT_THROW(StagedInstallFuncs::stagedInstall(logger_, root_ / "tmp", root_ / "current",
                                                 [&](const fs::path& staging) {
                                                   seen = staging;
                                                   write(staging / "half");
                                                   throw std::runtime_error("copy failed");
                                                 }),
               std::runtime_error);
  EXPECT_EQ(seen.filename().string().substr(0, 8), "staging-");
  EXPECT_EQ(seen.filename().string().size(), 8u + 36u);
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(root_ / "current"));
}

TEST_F(Bundles, AnExistingTargetFailsTheFinalMove) {
  write(root_ / "current" / "old");
  EXPECT_THROW(StagedInstallFuncs::stagedInstall(logger_, root_ / "tmp", root_ / "current",
                                                 [&](const fs::path& staging) { write(staging / "new"); }),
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
  BundleDirectoriesFuncs::deleteInstallationLeftovers(root_, logger_);
  EXPECT_EQ(entries(root_), std::vector<std::string>({"current", "stale"}));
  EXPECT_TRUE(logger_->messages(Level::WARN).empty());
}

TEST_F(Bundles, LeftoversOfAMissingBundlesDirectoryAreNothing) {
  BundleDirectoriesFuncs::deleteInstallationLeftovers(root_ / "absent", logger_);
  EXPECT_TRUE(logger_->records.empty());
}

TEST_F(Bundles, DeleteSafeOfAMissingDirectoryDoesNothing) {
  BundleDirectoriesFuncs::deleteBundleDirectorySafe(root_ / "absent", logger_);
  EXPECT_TRUE(logger_->records.empty());
}

TEST_F(Bundles, AnUndeletableDirectoryIsMovedAsideAsStale) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes what the permissions forbid";
  write(root_ / "current.backup" / "locked" / "f");
  fs::permissions(root_ / "current.backup" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  BundleDirectoriesFuncs::deleteOrMoveAsideBundleDirectory(root_ / "current.backup", logger_);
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
      BundleDirectoriesFuncs::deleteBundleDirectory(c.directory, logger_);
      ADD_FAILURE() << c.directory << " was not refused";
    } catch (const quill::util::IllegalStateException& refusal) {
      EXPECT_EQ(std::string(refusal.what()), "Refusing to touch " + c.directory.string() + ": " + c.why);
    }
    // The safe form passes a refusal on: it is not an I/O failure to shrug off.
    if (fs::exists(c.directory)) {
      EXPECT_THROW(BundleDirectoriesFuncs::deleteBundleDirectorySafe(c.directory, logger_), quill::util::IllegalStateException)
          << c.directory;
    }
  }
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(foreign / "f"));
  }
}

TEST(WindowsRetry, OnlyAccessDeniedIsRetriedAndOnlyOnWindows) {
  const auto denied = [] {
    throw fs::filesystem_error("move", std::make_error_code(std::errc::permission_denied));
  };
  std::vector<std::chrono::milliseconds> pauses;
  const auto pause = [&](std::chrono::milliseconds wait) { pauses.push_back(wait); };

  int calls = 0;
  WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move a", [&] {
    if (++calls <= 2) denied();
  }, app::os::Os::Windows, pause);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>({std::chrono::milliseconds(200), std::chrono::milliseconds(400)}));

  pauses.clear();
  calls = 0;
  EXPECT_THROW(WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move a", [&] { ++calls; denied(); }, app::os::Os::Windows, pause),
               fs::filesystem_error);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(pauses.size(), 4u);

  for (auto os : {app::os::Os::Windows, app::os::Os::Linux}) {
    calls = 0;
    pauses.clear();
    const auto failing = os == app::os::Os::Windows
                             ? std::function<void()>([&] {
                                 ++calls;
                                 throw fs::filesystem_error("move", std::make_error_code(std::errc::no_such_file_or_directory));
                               })
                             : std::function<void()>([&] { ++calls; denied(); });
    EXPECT_THROW(WindowsRetryFuncs::retryOnAccessDeniedIfOnWindows("move a", failing, os, pause), fs::filesystem_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(pauses.empty());
  }
}

}  // namespace
}  // namespace app::daemon::installation
