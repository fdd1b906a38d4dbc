// Deployment states: the build-number placeholder of archives, the final cases, text forms and both
// wire forms with their stage times.

#include "daemon/remdev/deploy/status/deployment_state.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::deploy::status {
namespace {

using namespace deployment_state;
namespace event = ws::backend_deployment_event;
using quill::records::ValueText;

// The later of the two separators wins, whichever kind it is. In "C:\a/b\c.zip" the last one is a
// backslash and in "/a\b/c.zip" it is a slash, and both give c.zip. A path without a separator is
// used whole. A path that ends in a separator leaves an empty name, so it gets the same bare text
// as an empty or absent path, with no colon.
TEST(DeploymentStateTest, ArchivePlaceholderTakesTheTextAfterTheLastSeparatorOfEitherKind) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "archived IDE"},
      {"/home/u/backend.tar.gz", "archived IDE: backend.tar.gz"},
      {"C:\\builds\\backend.zip", "archived IDE: backend.zip"},
      {"C:\\a/b\\c.zip", "archived IDE: c.zip"},
      {"/a\\b/c.zip", "archived IDE: c.zip"},
      {"/home/u/", "archived IDE"},
      {"C:\\builds\\", "archived IDE"},
      {"", "archived IDE"},
      {"bare.zip", "archived IDE: bare.zip"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(archiveBuildNumberPlaceholder(path), expected) << path.value_or("none");
}

// One row for each state this test knows, with the expected finality beside it. A cancelled
// deployment travels as Failed, so it counts as final too, while AwaitingDecision is not final
// although it waits for an answer. A new state needs a row here and one in the event table below.
TEST(DeploymentStateTest, OnlyFinishedAndFailedAreFinal) {
  const std::vector<std::pair<BackendDeploymentState, bool>> cases = {
      {Idle{}, false},
      {Preparing{"1"}, false},
      {AwaitingDecision{"only_stop", "IDE", "1"}, false},
      {DownloadingFrontend{"1", ws::frontend_download_step::DownloadingArchiveStep{}, 0.5}, false},
      {InProgress{"c", "t", "v", "1", ws::daemon_channel_state::Installing{}, std::nullopt}, false},
      {Finished{"1", "c", std::nullopt}, true},
      {Failed{ws::launch_error::Cancelled{}, std::nullopt, std::nullopt}, true},
  };
  for (const auto& [state, terminal] : cases) EXPECT_EQ(BackendDeploymentStateFuncs::isTerminal(state), terminal) << ValueText(state);
}

// A state without fields prints as its bare name, and the others list name=value pairs in
// brackets. A nested error prints in its own full form, and an empty optional prints as null
// rather than being left out.
TEST(DeploymentStateTest, TextFormsAndValueEquality) {
  EXPECT_EQ(ValueText(BackendDeploymentState(Idle{})), "Idle");
  EXPECT_EQ(ValueText(BackendDeploymentState(Preparing{"243.1"})), "Preparing(buildNumber=243.1)");
  EXPECT_EQ(ValueText(BackendDeploymentState(Failed{ws::launch_error::GenericLaunchError{"boom"}, "1", std::nullopt})),
            "Failed(error=GenericLaunchError(message=boom), buildNumber=1, frontendDownloadError=null)");
  const InProgress a{"c", "t", "v", "1", ws::daemon_channel_state::Downloading{}, 0.1};
  // The copy differs from its source only after progress moves from 0.1 to 0.2, so a progress step
  // alone makes two states unequal.
  InProgress b = a;
  EXPECT_EQ(BackendDeploymentState(a), BackendDeploymentState(b));
  b.progress = 0.2;
  EXPECT_NE(BackendDeploymentState(a), BackendDeploymentState(b));
}

TEST(DeploymentStateTest, EachCaseBecomesItsEvent) {
  // Both values are built once and used in the state and in its expected event, so the rows show
  // that the step and the error pass through the conversion unchanged.
  const auto step = ws::FrontendDownloadProgressStep(ws::frontend_download_step::VerifyingArchiveStep{});
  const ws::LaunchError error = ws::launch_error::NoRouteToHost{};
  // Neighbouring text fields mostly get different values, such as "s", "n" and "1", so that
  // swapped fields would fail the comparison. Empty optionals must stay empty on the wire.
  // Finished without stages must equal an event built from its first two fields alone.
  const std::vector<std::pair<BackendDeploymentState, ws::BackendDeploymentEvent>> cases = {
      {Idle{}, event::DeploymentIdle{}},
      {Preparing{"1"}, event::DeploymentPreparing{"1"}},
      {AwaitingDecision{"s", "n", "1"}, event::DeploymentAwaitingDecision{"s", "n", "1"}},
      {DownloadingFrontend{"1", step, std::nullopt}, event::DeploymentFrontendDownload{"1", step, std::nullopt}},
      {InProgress{std::nullopt, "t", std::nullopt, "1", ws::daemon_channel_state::Unpacking{}, 0.25},
       event::DeploymentProgress{std::nullopt, "t", std::nullopt, "1", ws::daemon_channel_state::Unpacking{}, 0.25}},
      {Finished{"1", "c", std::nullopt}, event::DeploymentFinished{"1", "c"}},
      {Failed{error, std::nullopt, ws::frontend_download_error::UnexpectedError{}},
       event::DeploymentFailed{error, std::nullopt, ws::frontend_download_error::UnexpectedError{}}},
  };
  for (const auto& [state, expected] : cases) EXPECT_EQ(ConversionsFuncs::toWire(state), expected) << ValueText(state);
}

// Three kinds of interval are covered: download is closed (10 to 20), installingConfiguring and
// launch are open (30 and 40 with no end), and verifyingUnpacking is never set. An open interval
// still reports its start, and an unset one reports neither time.
TEST(DeploymentStateTest, StageTimesAreNoneForMissingOrOpenIntervals) {
  BackendDeployStages stages;
  stages.download = DeployStageInterval{10, 20};
  stages.installingConfiguring = DeployStageInterval{30, std::nullopt};
  stages.launch = DeployStageInterval{40, std::nullopt};
  // std::get throws if the conversion yields another event, so the field checks below run only on
  // a finished one.
  const auto wire = std::get<event::DeploymentFinished>(ConversionsFuncs::toWire(Finished{"1", "c", stages}));
  EXPECT_EQ(wire.downloadStartedAtMs, 10);
  EXPECT_EQ(wire.downloadFinishedAtMs, 20);
  EXPECT_EQ(wire.verifyingUnpackingStartedAtMs, std::nullopt);
  EXPECT_EQ(wire.verifyingUnpackingFinishedAtMs, std::nullopt);
  EXPECT_EQ(wire.installingConfiguringStartedAtMs, 30);
  EXPECT_EQ(wire.installingConfiguringFinishedAtMs, std::nullopt);
  EXPECT_EQ(wire.launchStartedAtMs, 40);
  EXPECT_EQ(wire.launchFinishedAtMs, std::nullopt);

  // The client form is built from the stages directly, without a Finished state around them, and
  // must give the same times.
  const auto client = ConversionsFuncs::toClientWire(stages);
  EXPECT_EQ(client.downloadStartedAtMs, 10);
  EXPECT_EQ(client.downloadFinishedAtMs, 20);
  EXPECT_EQ(client.installingConfiguringStartedAtMs, 30);
  EXPECT_EQ(client.launchStartedAtMs, 40);
  EXPECT_EQ(client.launchFinishedAtMs, std::nullopt);
  // Stages with nothing set must equal a default-built client value, so no field may turn into a
  // zero.
  EXPECT_EQ(ConversionsFuncs::toClientWire(BackendDeployStages{}), ws::daemon_to_client::BackendDeployStages{});
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy::status
