// The privilege decision over its inputs, and container detection over fixture files.

#include "daemon/core/elevation/privilege_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace app::daemon::elevation {
namespace {

namespace fs = std::filesystem;
using app::os::Os;

// Each row gives the system, the three answers the queries would return, the expected verdict and
// the exact text on the error stream.
TEST(PrivilegeDecision, ElevationIsAllowedOnlyInAContainerOrOnAnAccountWithoutSplitToken) {
  struct Case {
    Os os;
    bool elevated;
    bool container;
    bool elevatedOnly;
    bool safe;
    std::string lines;
  };
  const std::string refusal = "Refusing to run with the current privileges outside of a container\n";
  // Several rows set an answer that must not count. The fourth is Linux with elevatedOnly true and
  // is still refused, since that answer matters only on Windows. The fifth is Mac with both
  // answers true, also refused. The sixth is Windows with container true, and its expected line
  // shows that the account check let it pass.
  const std::vector<Case> cases = {
      {Os::Linux, false, true, true, true, ""},
      {Os::Mac, false, false, false, true, ""},
      {Os::Linux, true, true, false, true, "Running under elevation is allowed: a containerized environment is detected\n"},
      {Os::Linux, true, false, true, false, refusal},
      {Os::Mac, true, true, true, false, refusal},
      {Os::Windows, true, true, true, true,
       "Running under elevation is allowed: Windows account has no de-elevated counterpart (no UAC split token)\n"},
      {Os::Windows, true, false, false, false, refusal + "Current process token: type=Primary(1)\n"},
  };
  for (const auto& c : cases) {
    // The counters show whether a query was made at all, which the verdict alone cannot reveal.
    int containerAsked = 0;
    int accountAsked = 0;
    ElevatedPrivilegeCheck::Inputs inputs{c.os, [&] { return c.elevated; },
                                          [&] { ++containerAsked; return c.container; },
                                          [&] { ++accountAsked; return c.elevatedOnly; },
                                          [] { return std::string("Current process token: type=Primary(1)"); }};
    std::ostringstream err;
    EXPECT_EQ(ElevatedPrivilegeCheck::decide(inputs, err), c.safe);
    EXPECT_EQ(err.str(), c.lines);
    // The first row would pass on its container answer too, so only the zero count proves that the
    // unelevated case returned early.
    if (!c.elevated) {
      EXPECT_EQ(containerAsked + accountAsked, 0);
    }
  }
}

// A query that throws must lead to a refusal, not to an exception leaving decide or to a pass.
TEST(PrivilegeDecision, AFailingCheckRefuses) {
  ElevatedPrivilegeCheck::Inputs inputs{Os::Linux, [] { return true; },
                                        []() -> bool { throw std::runtime_error("cannot read /proc/self/cgroup"); },
                                        [] { return false; }, [] { return std::string(); }};
  std::ostringstream err;
  EXPECT_FALSE(ElevatedPrivilegeCheck::decide(inputs, err));
  // rfind with start position 0 can match only at the very beginning, so this is a prefix check;
  // the report after it is searched just for the exception's message.
  EXPECT_EQ(err.str().rfind("Failed to check whether it's safe to run the daemon with the current privileges:\n", 0), 0u);
  EXPECT_NE(err.str().find("cannot read /proc/self/cgroup"), std::string::npos);
}

class ContainerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs that share the temporary directory out of each other's
    // files.
    root_ = fs::temp_directory_path() / ("cd-" + std::to_string(std::random_device()()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path write(const std::string& name, const std::string& text) {
    // The stream is a temporary and closes at the end of the statement, so the detection that
    // follows reads the complete text.
    std::ofstream(root_ / name) << text;
    return root_ / name;
  }
  fs::path root_;
};

TEST_F(ContainerFiles, DockerMarkersAreFoundAnywhereInALine) {
  const std::string id64(64, 'a');
  // The marker stands in the middle of the line, with text on both sides, so a pattern anchored to
  // either end would fail.
  const std::string line = "1234 12 0:1 /var/lib/docker/containers/" + id64 + "/hostname /etc/hostname rw";
  struct Case {
    std::optional<std::string> cgroup;
    std::string mountinfo;
    bool container;
  };
  // The refused rows each miss the pattern narrowly: one id has 63 characters instead of 64, the
  // other has the right length but upper-case letters. The last row has an empty mountinfo, so its
  // hit can come only from cgroup.
  const std::vector<Case> cases = {
      {std::nullopt, "1 0 0:1 / / rw\n" + line + "\n", true},
      {"0::/user.slice\n", "1 /docker/containers/" + std::string(63, 'a') + "/hostname\n", false},
      {"0::/user.slice\n", "1 /docker/containers/" + std::string(64, 'A') + "/hostname\n", false},
      {"11:name=openrc:/docker\n", "", true},
  };
  for (const auto& c : cases) {
    // An absent cgroup must not end the detection; the search has to move on to mountinfo.
    const fs::path cgroup = c.cgroup ? write("cgroup", *c.cgroup) : root_ / "absent";
    const fs::path mountinfo = write("mountinfo", c.mountinfo);
    std::ostringstream err;
    EXPECT_EQ(ContainerDetection::isRunningInContainer(cgroup, mountinfo, err), c.container) << c.mountinfo;
    if (c.container && !c.cgroup) {
      // The exact comparison also shows that the missing file wrote nothing and that the harmless
      // first line of mountinfo was not reported.
      EXPECT_EQ(err.str(), "Detected container via " + mountinfo.string() + ": " + line + "\n");
    }
    if (!c.container) {
      EXPECT_EQ(err.str(), "");
    }
  }
}

}  // namespace
}  // namespace app::daemon::elevation
