// The run mode refuses root before it creates anything.

#include "daemon_process.h"

namespace app::daemon::testing {
namespace {

TEST(DaemonAsRoot, RefusesToRunWith82) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempHome home;
  DaemonProcess daemon(home, home.environment());
  EXPECT_EQ(daemon.waitForExit(), 82);
  EXPECT_NE(daemon.standardError().find("Refusing to run with unsafe elevated privileges"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.logs()));
  // The data directory holds only the configuration that the test home writes.
  std::vector<fs::path> data(fs::directory_iterator(home.data()), fs::directory_iterator{});
  EXPECT_EQ(data, std::vector<fs::path>{home.data() / "static_config.json"});
}

}  // namespace
}  // namespace app::daemon::testing
