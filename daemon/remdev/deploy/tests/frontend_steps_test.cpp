// The frontend steps end to end: a signed build served by the fake download host is downloaded,
// verified, unpacked and registered on a real kernel, and its launcher (a fake installation that
// reports how it was started) receives "thinClient" and the join link; a registered build is used
// without a request.

#include "daemon/remdev/deploy/tests/frontend_road.h"

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace frontend_test;

TEST(FrontendStepsTest, ADownloadedBuildIsRegisteredAndLaunchedWithTheJoinLink) {
  FrontendRoad road;
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workflow = road.workflow();
    const auto frontend = co_await workflow.findOrDownloadFrontend(kBuild, false);
    const fs::path installations = road.temp.path() / "cache" / "remDev" / "frontend-download";
    EXPECT_EQ(fs::path(frontend->installDirectory()).parent_path().parent_path(), installations);
    EXPECT_EQ(fs::path(frontend->installDirectory()).filename(), "VelmoraClient-" + std::string(kBuild));
    EXPECT_EQ(road.host.count(kArchivePath), 1u);

    co_await workflow.launchFrontend(frontend, "session-1", std::nullopt);
    const LaunchReport report = road.installs.awaitLaunch();
    EXPECT_EQ(report.args, (std::vector<std::string>{"thinClient", "vdws:session-1"}));
    EXPECT_EQ(report.input, "eof");
    EXPECT_FALSE(report.markerLeaked);
    EXPECT_EQ(road.expected, (std::vector<std::string>{"[session-1] frontend launch"}));

    // Registered now: found without a request or a published state, as a Lark Light launch may want.
    const size_t requests = road.host.total();
    const size_t states = road.published.size();
    const auto again = co_await workflow.findOrDownloadFrontend(kBuild, true);
    EXPECT_EQ(again->eid(), frontend->eid());
    EXPECT_EQ(road.host.total(), requests);
    EXPECT_EQ(road.published.size(), states);
  });
  ASSERT_FALSE(road.published.empty());
  EXPECT_EQ(road.published.front().step, FrontendDownloadProgressStep(frontend_download_step::CheckingExistingInstallationStep{}));
  EXPECT_FALSE(road.published.front().progress.has_value());
  EXPECT_EQ(road.published.back().step, FrontendDownloadProgressStep(frontend_download_step::ExtractingArchiveStep{}));
  for (const auto& state : road.published) EXPECT_EQ(state.build, kBuild);
  EXPECT_NE(log.find("VelmoraClient build " + std::string(kBuild) + " is not installed, downloading frontend."), nullptr);
  EXPECT_NE(log.find("Launching frontend"), nullptr);
  EXPECT_TRUE(log.messages(Level::ERROR).empty());
}

TEST(FrontendStepsTest, ALightLaunchOfAMissingBuildDownloadsWithAnErrorLineAndAClosedSessionLaunchesNothing) {
  FrontendRoad road;
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const auto workflow = road.workflow();
    const auto frontend = co_await workflow.findOrDownloadFrontend(kBuild, true);
    EXPECT_EQ(road.host.count(kArchivePath), 1u);

    road.sessionOpen = false;
    co_await workflow.launchFrontend(frontend, "closed", std::nullopt);
    road.sessionOpen = true;
    const std::vector<std::string> lightArgs = {"--host", "a b"};
    co_await workflow.launchFrontend(frontend, "light", lightArgs);
    // The first report is the light launch's: the closed session started nothing before it.
    const LaunchReport report = road.installs.awaitLaunch();
    EXPECT_EQ(report.args, (std::vector<std::string>{"larkLight", "--host", "a b", "vdws:light"}));
  });
  EXPECT_NE(log.find("Light mode is expected to be used only when the matching VelmoraClient is already installed"), nullptr);
  EXPECT_NE(log.find("[closed] The session is closed, so no Velmora Client is launched"), nullptr);
  EXPECT_NE(log.find("Launching Lark Light frontend, args: --host a b"), nullptr);
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
