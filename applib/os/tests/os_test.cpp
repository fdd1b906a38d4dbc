#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "applib/logger/recording_logger.h"
#include "applib/os/os.h"
#include "applib/os/os_info.h"
#include "applib/os/platform/in_memory_windows.h"

namespace app::os {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(OsTest, NamesMapToConstants) {
  EXPECT_EQ(osFromString("WINDOWS SERVER"), Os::Windows);
  EXPECT_EQ(osFromString("Windows 11"), Os::Windows);
  EXPECT_EQ(osFromString("MacOS"), Os::Mac);
  EXPECT_EQ(osFromString("Mac OS X"), Os::Mac);
  EXPECT_EQ(osFromString("Linux"), Os::Linux);
  try {
    osFromString("Darwin");
    FAIL();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Unknown OS type darwin");
  }
  EXPECT_EQ(displayName(Os::Mac), "macOS");
  EXPECT_EQ(name(Os::Mac), "Mac");
}

TEST(OsTest, ArchitectureNames) {
  for (const char* x64 : {"amd64", "x86_64", "ARM64", "AArch64", ""}) EXPECT_EQ(cpuArchFromString(x64), CpuArch::X86_64) << x64;
  for (const char* arm : {"arm64", "aarch64"}) EXPECT_EQ(cpuArchFromString(arm), CpuArch::ARM64) << arm;
  EXPECT_EQ(displayName(CpuArch::X86_64), "x64");
  EXPECT_EQ(displayName(CpuArch::ARM64), "arm64");
}

TEST(OsTest, RunningSystemIsLinux) {
  EXPECT_EQ(currentOs(), Os::Linux);
  EXPECT_TRUE(isUnix());
  EXPECT_FALSE(currentOsVersion().empty());
}

using logger::RecordingLogger;

class LinuxInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/applib-os-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "etc");
    fs::create_directories(root / "usr/lib");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& file, const std::string& text) { std::ofstream(root.string() + file) << text; }
  LinuxDistroInfo distro() { return LinuxInfoProvider(LinuxInfoProvider::defaultProviders(root.string(), log)).getDistroInfo(); }
  std::string summary() {
    LinuxInfoProvider provider(LinuxInfoProvider::defaultProviders(root.string(), log));
    return *advancedOsInfoString(Os::Linux, nullptr, &provider);
  }
  fs::path root;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
};

TEST_F(LinuxInfoTest, OsReleaseFields) {
  write("/etc/os-release",
        "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nID=other\n");
  EXPECT_EQ(distro(), (LinuxDistroInfo{"ubuntu", "22.04", "Ubuntu", "Ubuntu 22.04.4 LTS"}));
  EXPECT_THAT(log->messages(logger::Level::INFO),
              ElementsAre("Linux distribution according to " + root.string() +
                          "/etc/os-release: LinuxDistroInfo(id=ubuntu, version=22.04, name=Ubuntu, "
                          "prettyName=Ubuntu 22.04.4 LTS)"));
}

TEST_F(LinuxInfoTest, FieldEdgeCases) {
  struct Case {
    std::string file;
    LinuxDistroInfo expected;
  };
  const std::vector<Case> cases = {
      {"ID=\nID=later\n", {"", "", "", ""}},                                  // an empty capture counts as found
      {"ID=arch\nVERSION_ID=rolling\n", {"arch", "", "", ""}},               // no version digits
      {"VERSION_ID=\"10 (buster)\"\nID=debian\n", {"debian", "10", "", ""}},  // digits up to the blank
      {"ID=fedora\nNAME=Fedora Linux\n", {"fedora", "", "Fedora Linux", "Fedora Linux"}},  // pretty = name
      {"NAME=x\n", {"unknown", "", "x", "x"}},
  };
  for (const auto& c : cases) {
    write("/etc/os-release", c.file);
    EXPECT_EQ(distro(), c.expected) << c.file;
  }
}

TEST_F(LinuxInfoTest, FilesAreTriedInOrder) {
  write("/usr/lib/os-release", "ID=second\n");
  write("/etc/lsb-release", "DISTRIB_ID=third\n");
  EXPECT_EQ(distro().id, "second");
  EXPECT_THAT(log->messages(logger::Level::INFO), ElementsAre(HasSubstr(root.string() + "/usr/lib/os-release: ")));
  fs::remove(root / "usr/lib/os-release");
  EXPECT_EQ(distro(), (LinuxDistroInfo{"third", "", "", ""}));
}

TEST_F(LinuxInfoTest, SummaryDistributionName) {
  const std::string glibc = LinuxInfoProvider().getGlibcVersion();
  EXPECT_NE(glibc, "0");
  EXPECT_EQ(summary(), "glibc=" + glibc + ", distro_id=unknown, distro_version=, distro_name=Unknown");
  write("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\n");
  EXPECT_EQ(summary(), "glibc=" + glibc + ", distro_id=Ubuntu, distro_version=20.04, distro_name=");
  write("/etc/os-release", "ID=debian\nNAME=\"Debian GNU/Linux\"\n");
  EXPECT_EQ(summary(), "glibc=" + glibc + ", distro_id=debian, distro_version=, distro_name=Debian GNU/Linux");
}

TEST(AdvancedOsInfoTest, MacHasNoLineAndLinuxHasOne) {
  EXPECT_EQ(advancedOsInfoString(Os::Mac, nullptr, nullptr), std::nullopt);
  auto line = AdvancedOsInfo::currentString();
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::StartsWith("glibc="));
}

class WindowsInfoTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = WindowsInfoProvider::kCurrentVersionKey;
  std::shared_ptr<platform::InMemoryWindows> windows = std::make_shared<platform::InMemoryWindows>(1252);
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  WindowsInfoProvider provider{windows, log};
};

TEST_F(WindowsInfoTest, CodePages) {
  struct Case {
    uint32_t acp;
    std::string charset;
    std::vector<std::string> info;
  };
  const std::vector<Case> cases = {
      {65001, "UTF-8", {}},
      {1252, "windows-1252", {"Using charset windows-1252 for ACP 1252"}},
      {949, "x-windows-949", {"Using charset x-windows-949 for ACP 949"}},
      {437, "IBM437", {"Using charset IBM437 for ACP 437"}},
      {0, "UTF-8", {}},
      {99999, "UTF-8", {}},
  };
  for (const auto& c : cases) {
    log->records.clear();
    windows->setCodePage(c.acp);
    EXPECT_EQ(provider.getSystemCharset().canonicalName, c.charset) << c.acp;
    EXPECT_EQ(log->messages(logger::Level::INFO), c.info) << c.acp;
  }
}

TEST_F(WindowsInfoTest, FullSummary) {
  windows->putString(platform::kHkeyLocalMachine, kKey, "CurrentBuildNumber", "22631");
  windows->putDword(platform::kHkeyLocalMachine, kKey, "UBR", 4460);
  windows->putString(platform::kHkeyLocalMachine, kKey, "ProductName", "Windows 11 Pro");
  windows->putValue(platform::kHkeyLocalMachine, kKey, "DisplayVersion",
                    {platform::kRegExpandSz, platform::toUtf16Bytes("23H2")});
  EXPECT_EQ(advancedOsInfoString(Os::Windows, &provider, nullptr),
            "version=22631.4460, display_version=Windows 11 Pro 23H2, charset=windows-1252");
  EXPECT_TRUE(log->messages(logger::Level::WARN).empty());
}

TEST_F(WindowsInfoTest, MissingValuesFallBackWithOneWarningEach) {
  windows->putString(platform::kHkeyLocalMachine, kKey, "CurrentBuildNumber", "22631");
  windows->putString(platform::kHkeyLocalMachine, kKey, "UBR", "not a dword");  // wrong type
  EXPECT_EQ(advancedOsInfoString(Os::Windows, &provider, nullptr),
            "version=null, display_version=Windows, charset=windows-1252");
  const std::string suffix = " property from the Windows registry [Registry key: SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]";
  EXPECT_THAT(log->messages(logger::Level::WARN),
              ElementsAre("Cannot fetch the UBR" + suffix, "Cannot fetch the ProductName" + suffix,
                          "Cannot fetch the DisplayVersion" + suffix));
  for (const auto& r : log->records) {
    if (r.level == logger::Level::WARN) {
      EXPECT_TRUE(r.cause);
    }
  }
  EXPECT_EQ(windows->openHandles(), 0u);
}

TEST_F(WindowsInfoTest, MissingKeyGivesAbsentValues) {
  EXPECT_EQ(provider.getSystemVersion(), std::nullopt);
  EXPECT_EQ(log->messages(logger::Level::WARN).size(), 2u);  // both reads happen
}

}  // namespace
}  // namespace app::os
