// What status streams show for each session state, and the identity of running attempts in equality.

#include "daemon/remdev/session/session_state.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
namespace ds = deploy::status::deployment_state;
namespace le = ws::launch_error;

// Checks how a session state and an optional request turn into the deployment state that is shown,
// and how states that carry a running attempt compare. The first test goes through a table of
// state, request and expected result; the second builds attempts from equal data and tells them
// apart by object. Neither needs a kernel, a registry or a database.
RemDevDeploymentRequest request(std::optional<std::string> build, std::optional<std::string> archive = std::nullopt) {
  RemDevDeploymentRequest r;
  r.toolId = "IU";
  r.buildNumber = std::move(build);
  r.backendArchivePath = std::move(archive);
  return r;
}

TEST(RemDevSessionState, DeploymentStateOfEachCase) {
  const deploy::BackendDeployStages stages{deploy::DeployStageInterval{1, 2}, std::nullopt, std::nullopt, deploy::DeployStageInterval{5, std::nullopt}};
  const auto attempt = std::make_shared<deploy::DeploymentAttempt>(ResolvedDeployment{request("1.0")}, false, std::nullopt);
  // This differs from the Preparing state that the request alone would give, so the Deploying case
  // proves that the attempt's own progress is passed through.
  const BackendDeploymentState progress = ds::AwaitingDecision{"update", "Larkspur", "1.0"};
  struct Case {
    RemDevSessionState state;
    std::optional<RemDevDeploymentRequest> request;
    BackendDeploymentState expected;
  };
  // For Created the request decides: none gives Idle, a build number is shown as it is, and an
  // archive path is cut to its file name. Deployed without a build number gives Idle even though
  // the request names 1.0, so the request does not fill the gap.
  const std::vector<Case> cases = {
      {Created{}, std::nullopt, ds::Idle{}},
      {Created{}, request("1.0"), ds::Preparing{"1.0"}},
      {Created{}, request(std::nullopt, "/home/me/ide-2024.tar.gz"), ds::Preparing{"archived IDE: ide-2024.tar.gz"}},
      {Deploying{progress, "ch", attempt, nullptr}, request("1.0"), progress},
      {Deployed{"ch-1", "1.0", stages}, request("1.0"), ds::Finished{"1.0", "ch-1", stages}},
      {Deployed{"ch-1", std::nullopt, std::nullopt}, request("1.0"), ds::Idle{}},
      {Failed{le::NoRouteToHost{}, "1.0", std::nullopt}, std::nullopt, ds::Failed{le::NoRouteToHost{}, "1.0", std::nullopt}},
      {Closed{}, request("1.0"), ds::Idle{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemDevSessionStateFuncs::toDeploymentState(c.state, c.request), c.expected) << toString(c.state);
  }
}

TEST(RemDevSessionState, DeployingStatesOfTwoAttemptsNeverCompareEqual) {
  const ResolvedDeployment deployment{request("1.0")};
  const auto first = std::make_shared<deploy::DeploymentAttempt>(deployment, false, std::nullopt);
  // Built from the same arguments as the first attempt, so nothing but the identity of the object
  // separates the two.
  const auto second = std::make_shared<deploy::DeploymentAttempt>(deployment, false, std::nullopt);
  const BackendDeploymentState progress = ds::Preparing{"1.0"};
  const RemDevSessionState a = Deploying{progress, std::nullopt, first, nullptr};
  EXPECT_NE(a, RemDevSessionState(Deploying{progress, std::nullopt, second, nullptr}));
  EXPECT_EQ(a, RemDevSessionState(Deploying{progress, std::nullopt, first, nullptr}));
  EXPECT_TRUE(RemDevSessionStateFuncs::isAttemptOf(a, first));
  EXPECT_FALSE(RemDevSessionStateFuncs::isAttemptOf(a, second));
  // Absent optional values are printed as null, and a state without fields is just its name.
  EXPECT_EQ(toString(Deployed{"ch", std::nullopt, std::nullopt}), "Deployed(channelId=ch, buildNumber=null, stages=null)");
  EXPECT_EQ(toString(Created{}), "Created");
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
