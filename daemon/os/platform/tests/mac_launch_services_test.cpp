// When the launcher goes through LaunchServices, and the `open` command it builds.

#include "daemon/os/platform/mac_launch_services.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace app::daemon::os::platform {
namespace {

namespace fs = std::filesystem;
using app::os::Os;

class AppBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ls-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path executableIn(const std::string& bundle) {
    const fs::path directory = root_ / bundle / "Contents" / "MacOS";
    fs::create_directories(directory);
    return directory / "velmorad";
  }
  fs::path root_;
};

TEST_F(AppBundles, OnlyAnUnsandboxedMacExecutableInsideADotAppBundleQualifies) {
  const fs::path inApp = executableIn("Velmora.app");
  int sandboxAsked = 0;
  const auto unsandboxed = [&] { ++sandboxAsked; return false; };
  EXPECT_EQ(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Mac, true, unsandboxed), root_ / "Velmora.app");
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Mac, true, [] { return true; }));
  sandboxAsked = 0;
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Linux, true, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Windows, true, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(inApp, Os::Mac, false, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(executableIn("Velmora.APP"), Os::Mac, true, unsandboxed));
  EXPECT_FALSE(MacLaunchServicesFuncs::launchServicesBundle(root_ / "Other.app" / "MacOS" / "velmorad", Os::Mac, true, unsandboxed));
  EXPECT_EQ(sandboxAsked, 0);
}

TEST(OpenCommand, HandsOverTheDaemonsVariablesAsOneArgumentEach) {
  const auto handed = MacLaunchServicesFuncs::handedEnvironment({{"HOME", "/Users/a"},
                                                                 {"VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS", "60"},
                                                                 {"Path", "/x"},
                                                                 {"PATH", "/usr/bin"},
                                                                 {"VELMORAD_DEBUG_PORT", "a b=c"},
                                                                 {"SSH_AUTH_SOCK", "/tmp/agent"}});
  const auto command = MacLaunchServicesFuncs::openCommand("/Applications/Velmora.app", "/logs/stdout.log", "/logs/stderr.log", handed);
  EXPECT_EQ(command, std::vector<std::string>({"/usr/bin/open", "-n", "-g", "--stdout", "/logs/stdout.log", "--stderr",
                                               "/logs/stderr.log", "--env", "VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS=60",
                                               "--env", "PATH=/usr/bin", "--env", "VELMORAD_DEBUG_PORT=a b=c", "--env",
                                               "SSH_AUTH_SOCK=/tmp/agent", "-a", "/Applications/Velmora.app", "--args", "run"}));
  EXPECT_EQ(MacLaunchServicesFuncs::openCommand("/A.app", "/o", "/e", {}),
            std::vector<std::string>({"/usr/bin/open", "-n", "-g", "--stdout", "/o", "--stderr", "/e", "-a", "/A.app", "--args", "run"}));
}

}  // namespace
}  // namespace app::daemon::os::platform
