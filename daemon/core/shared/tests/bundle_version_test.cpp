// The bundle directory of an executable under each system's path rules, and the running version from
// the bundle's override file.

#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app::daemon::shared {
namespace {

namespace fs = std::filesystem;
using app::os::Os;
using app::daemon::testing::TempDir;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(BundleDirectory, TwoLevelsUpOrThreeOnMacAndNeverAboveARoot) {
  struct Case {
    Os os;
    std::string executable;
    std::optional<std::string> bundle;  // none: the rule fails
  };
  const std::vector<Case> cases = {
      {Os::Windows, R"(D:\apps\b1\bin\velmorad.exe)", R"(D:\apps\b1)"},
      {Os::Windows, "D:/apps/b1/bin/velmorad.exe", "D:/apps/b1"},
      {Os::Windows, R"(\\server\share\b1\bin\velmorad.exe)", R"(\\server\share\b1)"},
      {Os::Windows, R"(C:\bin\velmorad.exe)", R"(C:\)"},
      {Os::Windows, R"(C:\velmorad.exe)", std::nullopt},
      {Os::Windows, R"(\\server\share\velmorad.exe)", std::nullopt},
      {Os::Mac, "/Applications/B.app/Contents/MacOS/velmorad", "/Applications/B.app"},
      {Os::Mac, "/Contents/MacOS/velmorad", "/"},
      {Os::Mac, "/MacOS/velmorad", std::nullopt},
      {Os::Linux, "/opt/b1/bin/velmorad", "/opt/b1"},
      {Os::Linux, "/opt//b1//bin//velmorad", "/opt//b1"},
      {Os::Linux, "/bin/velmorad", "/"},
      {Os::Linux, "/velmorad", std::nullopt},
      {Os::Linux, "bin/velmorad", std::nullopt},
      // A backslash is part of a name on Linux.
      {Os::Linux, R"(/opt/b1/bin\velmorad)", "/opt"},
  };
  for (const auto& c : cases) {
    if (c.bundle) {
      EXPECT_EQ(BundleFuncs::bundleDirectoryOf(c.executable, c.os), *c.bundle) << c.executable;
      continue;
    }
    try {
      BundleFuncs::bundleDirectoryOf(c.executable, c.os);
      ADD_FAILURE() << c.executable << " has a bundle";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_EQ(std::string(e.what()), "Can't find where the current process is installed by " + c.executable);
    }
  }
}

TEST(BundleDirectory, TheRunningTestProgramsBundleIsTwoLevelsAboveIt) {
  EXPECT_EQ(BundleFuncs::thisBundleDirectory(), BundleFuncs::currentExecutable().parent_path().parent_path());
  EXPECT_TRUE(BundleFuncs::thisBundleDirectory().is_absolute());
}

TEST(DaemonVersion, TheOverrideTextDecidesOrTheBuiltInVersion) {
  struct Case {
    std::optional<std::string> fileText;  // none: no file
    std::string version;                  // empty: the text does not parse
  };
  const std::vector<Case> cases = {
      {std::nullopt, "0.9.10154"},
      {"  1.2.3-snapshot\n", "1.2.3-SNAPSHOT"},
      {"2.0", "2.0.0"},
      {"1.2.3 beta", "1.2.3-BETA"},
      {"\r\n1.2.3\r\n", "1.2.3"},
      {std::string("1.2.\xff"), "0.9.10154"},  // not UTF-8: as if there were no file
      {"1.2.3.4", ""},
      {"1.2.x", ""},
      {"  \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    TempDir bundle("vv-");
    if (c.fileText) write(bundle.path() / "VERSION-OVERRIDE", *c.fileText);
    const auto text = DaemonVersion::readOverrideVersionIn(bundle.path(), Os::Linux);
    if (c.version.empty()) {
      ASSERT_TRUE(text.has_value());
      try {
        DaemonVersion::versionFrom(text);
        ADD_FAILURE() << *c.fileText << " parsed";
      } catch (const quill::util::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't parse current version " + *text);
      }
      continue;
    }
    EXPECT_EQ(DaemonVersion::versionFrom(text).asString(), c.version) << c.fileText.value_or("(no file)");
  }
}

TEST(DaemonVersion, EachSystemReadsOnlyItsOwnPlaceInTheBundle) {
  TempDir bundle("vv-");
  write(bundle.path() / "VERSION-OVERRIDE", "1.0.0");
  EXPECT_EQ(DaemonVersion::readOverrideVersionIn(bundle.path(), Os::Linux), "1.0.0");
  EXPECT_EQ(DaemonVersion::readOverrideVersionIn(bundle.path(), Os::Windows), "1.0.0");
  EXPECT_EQ(DaemonVersion::readOverrideVersionIn(bundle.path(), Os::Mac), std::nullopt);
  write(bundle.path() / "Contents" / "VERSION-OVERRIDE", "2.0.0");
  EXPECT_EQ(DaemonVersion::readOverrideVersionIn(bundle.path(), Os::Mac), "2.0.0");

  TempDir other("vv-");
  fs::create_directories(other.path() / "VERSION-OVERRIDE");
  EXPECT_EQ(DaemonVersion::readOverrideVersionIn(other.path(), Os::Linux), std::nullopt) << "a directory is no text";
}

TEST(DaemonVersion, AParsedVersionIsKeptAndAFailedOneReadAgain) {
  TempDir bundle("vv-");
  const fs::path file = bundle.path() / "VERSION-OVERRIDE";
  int reads = 0;
  LazyVersion version([&] {
    ++reads;
    return DaemonVersion::readOverrideVersionIn(bundle.path(), Os::Linux);
  });
  write(file, "1.2.x");
  EXPECT_THROW(version.get(), quill::util::IllegalStateException);
  EXPECT_THROW(version.get(), quill::util::IllegalStateException);
  write(file, "2.0");
  EXPECT_EQ(version.get().asString(), "2.0.0");
  write(file, "3.0");
  EXPECT_EQ(version.get().asString(), "2.0.0");
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace app::daemon::shared
