// The install decision: rules in order, the installed version asked at most once.

#include "daemon/core/installation/installation_decision.h"

#include <gtest/gtest.h>

namespace app::daemon::installation {
namespace {

Version v(const char* text) { return *Version::parseOrNull(text); }

struct Case {
  const char* target;
  std::optional<const char*> installed;
  bool prefer;
  InstallationDecision expected;
};

TEST(InstallationDecision, FirstMatchingRuleDecides) {
  using K = InstallationDecision::Kind;
  const std::vector<Case> cases = {
      {"1.0.0", std::nullopt, false, {K::Install, "no installed version"}},
      {"1.0.0", "0.9.0-SNAPSHOT", true, {K::Keep, "installed snapshot 0.9.0-SNAPSHOT is preferred over target 1.0.0"}},
      {"1.0.0", "2.0.0-SNAPSHOT", false, {K::Install, "forced by the installed snapshot 2.0.0-SNAPSHOT"}},
      {"1.2.3", "1.2.3-RC", false, {K::Install, "installed 1.2.3-RC is older than target 1.2.3"}},
      {"1.2.3-RC", "1.2.3", false, {K::Keep, "installed 1.2.3 is the same or newer than target 1.2.3-RC"}},
      {"1.2.3-RC", "1.2.3-BETA", false, {K::Keep, "installed 1.2.3-BETA is the same or newer than target 1.2.3-RC"}},
      {"1.10.0", "1.9.9", false, {K::Install, "installed 1.9.9 is older than target 1.10.0"}},
      {"1.2.3", "1.2.3", true, {K::Keep, "installed 1.2.3 is the same or newer than target 1.2.3"}},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const auto decision = InstallationDecisionFuncs::shouldInstall(v(c.target), c.prefer, [&]() -> std::optional<Version> {
      ++asked;
      if (!c.installed) return std::nullopt;
      return v(*c.installed);
    });
    EXPECT_EQ(decision, c.expected) << c.target << " over " << c.installed.value_or("none") << ": " << decision.text();
    EXPECT_EQ(asked, 1);
  }
}

TEST(InstallationDecision, SnapshotTargetInstallsWithoutAskingForTheInstalledVersion) {
  for (bool prefer : {false, true}) {
    bool asked = false;
    const auto decision = InstallationDecisionFuncs::shouldInstall(v("2.0.0-snapshot"), prefer, [&]() -> std::optional<Version> {
      asked = true;
      return v("9.0.0");
    });
    EXPECT_EQ(decision.text(), "Install(reason=forced by the snapshot target 2.0.0-SNAPSHOT)");
    EXPECT_FALSE(asked);
  }
}

TEST(InstallationDecision, FailureOfTheSourceReachesTheCaller) {
  EXPECT_THROW(InstallationDecisionFuncs::shouldInstall(v("1.0"), false,
                                                        []() -> std::optional<Version> { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace app::daemon::installation
