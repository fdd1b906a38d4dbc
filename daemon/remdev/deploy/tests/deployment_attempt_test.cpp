// A deployment attempt: its first state and label, the end that no later report changes (with the
// warnings), stop requests in order, stage times through the agent's states, and the agent-state
// reports of the workflow.

#include "daemon/remdev/deploy/agent_state_reporting.h"
#include "daemon/remdev/deploy/attempt_runner.h"
#include "daemon/remdev/deploy/deployment_attempt.h"

#include "applib/logger/recording_logger.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

namespace agent = app::daemon::toolagent::records;
namespace rt = quill::runtime;
using namespace status::deployment_state;
using app::logger::Level;

// A clock that moves only when told: each stage time is the value set before the call.
struct ManualClock {
  // Shared, because the attempt keeps the clock function while the test goes on setting the value.
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(0);
  WallClock clock() const {
    // Captures the pointer and not `this`, so the function stays valid even after the ManualClock
    // is gone.
    return [now = now] { return *now; };
  }
};

struct AttemptFixture : ::testing::Test {
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  // Needs `logs`, hence the order of the members. While the handle is held, messages sent through
  // the global delegate land in the recorder.
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  ManualClock time;

  // Every attempt is for the tool "IU"; only the build number and the archive path vary, and
  // either may be missing.
  DeploymentAttempt attempt(std::optional<std::string> build, std::optional<std::string> archive = std::nullopt) {
    RemDevDeploymentRequest request{"IU"};
    request.buildNumber = std::move(build);
    request.backendArchivePath = std::move(archive);
    return DeploymentAttempt(ResolvedDeployment{request}, false, std::nullopt, time.clock());
  }
  // Returns all warnings since the fixture was set up, so the counts add up over several attempts
  // in one test.
  std::vector<std::string> warnings() { return logs->messages(Level::WARN); }
};

// Carries build "1" like most attempts here, and serves both as the event that ends an attempt and
// as the value expected to remain.
const BackendDeploymentState kFailed = Failed{ws::launch_error::Cancelled{}, "1", std::nullopt};

TEST_F(AttemptFixture, StartsPreparingWithTheBuildOrTheArchivePlaceholder) {
  const auto build = attempt("243.1");
  EXPECT_EQ(build.state().Get(), BackendDeploymentState(Preparing{"243.1"}));
  EXPECT_EQ(build.label(), "IU 243.1");
  const auto archive = attempt(std::nullopt, "/tmp/x/backend.tar.gz");
  // Without a build number the state shows the file name of the archive, not its whole path, while
  // the label still prints the missing build as null.
  EXPECT_EQ(archive.state().Get(), BackendDeploymentState(Preparing{"archived IDE: backend.tar.gz"}));
  EXPECT_EQ(archive.label(), "IU null");
}

TEST_F(AttemptFixture, AFinalStateIsNeverReplacedAndEachLateReportIsLogged) {
  auto a = attempt("1");
  a.publish(InProgress{"c", "IU", std::nullopt, "1", ws::daemon_channel_state::Installing{}, std::nullopt});
  a.reportState(Finished{"1", "c", std::nullopt});
  // Read back instead of written out, because reportState may add stage times to the Finished
  // value it is given.
  const auto finished = a.state().Get();
  ASSERT_TRUE(std::holds_alternative<Finished>(finished));
  // A failure that comes after success is dropped, and the warning names both the refused state
  // and the one kept.
  a.publish(kFailed);
  EXPECT_EQ(a.state().Get(), finished);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "Ignoring state " + quill::records::ValueText(kFailed) + " for IU 1: the attempt has ended with " +
                               quill::records::ValueText(finished));

  auto b = attempt("1");
  b.publish(kFailed);
  // The first failure stays even against another failure with a different cause.
  b.publish(Failed{ws::launch_error::NoRouteToHost{}, "1", std::nullopt});
  b.reportState(Finished{"1", "c", std::nullopt});
  EXPECT_EQ(b.state().Get(), kFailed);
  // One warning from attempt `a` and two from `b`; the last belongs to the Finished report checked
  // below.
  EXPECT_EQ(warnings().size(), 3u);
  EXPECT_NE(warnings()[2].find("Ignoring state Finished(buildNumber=1, channelId=c"), std::string::npos);
}

TEST_F(AttemptFixture, AfterTheEndAgentStatesAndChannelsChangeNothing) {
  auto a = attempt("1");
  a.publish(kFailed);
  // Both forms of the state are passed, the agent's and the one to publish. The warning uses the
  // agent's name for it.
  a.reportAgentState(agent::Downloading{}, InProgress{"c", std::nullopt, std::nullopt, "1", ws::daemon_channel_state::Downloading{}, std::nullopt});
  EXPECT_EQ(a.state().Get(), kFailed);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "Ignoring agent state Downloading for IU 1: the attempt has ended with " + quill::records::ValueText(kFailed));
  // Counts records of every level after the expected warning, so the three calls below must log
  // nothing at all.
  const auto before = logs->records.size();
  a.channelStarted("c-late");
  a.launchStarted();
  a.agentOperationFinished();
  // A channel that starts after the end is not even remembered.
  EXPECT_EQ(a.channelId().Get(), std::nullopt);
  EXPECT_EQ(logs->records.size(), before);
}

TEST_F(AttemptFixture, StopRequestsArriveInOrderUntilTheEnd) {
  auto a = attempt("1");
  a.requestBackendStop("one");
  a.requestBackendStop("two");
  a.requestBackendStop("three");
  std::vector<std::string> taken;
  // TryReceive does not wait: it fails once the queue is empty, which ends the loop after the
  // third request.
  while (true) {
    auto next = a.stopRequests().TryReceive();
    if (!next.IsSuccess()) break;
    taken.push_back(next.Value());
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three"}));
  a.publish(kFailed);
  // A request after the end is not queued but logged, so whoever reads the queue cannot act on an
  // attempt that is over.
  a.requestBackendStop("four");
  EXPECT_FALSE(a.stopRequests().TryReceive().IsSuccess());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "Ignoring a backend stop request for channel four: the attempt for IU 1 has ended with " +
                               quill::records::ValueText(kFailed));
}

TEST_F(AttemptFixture, AgentStatesTimeTheStages) {
  auto a = attempt("1");
  // Sets the clock before it reports, so `at` is the time the recorder sees for that state.
  const auto report = [&](int64_t at, agent::ChannelStateModel state) {
    *time.now = at;
    a.reportAgentState(state, InProgress{"c", std::nullopt, std::nullopt, "1", AgentStateReportingFuncs::toRemDevState(state), std::nullopt});
  };
  report(1, agent::Downloading{});
  // A repeated state does not start its stage again: the download still begins at 1.
  report(2, agent::Downloading{});
  report(3, agent::Verifying{});
  // Verifying and Unpacking share one stage, so this report at 4 neither ends nor starts anything.
  // The stage runs from 3 until Installing arrives at 5.
  report(4, agent::Unpacking{});
  report(5, agent::Installing{});
  report(6, agent::Configuring{});
  // NoMessage belongs to no stage but closes the open one, which gives the installing stage its
  // end at 7.
  report(7, agent::NoMessage{});
  *time.now = 8;
  a.launchStarted();
  *time.now = 9;
  // The final report at 9 does not close the launch, so that interval keeps its start at 8 and has
  // no end.
  a.reportState(Finished{"1", "c", std::nullopt});
  BackendDeployStages expected;
  expected.download = DeployStageInterval{1, 3};
  expected.verifyingUnpacking = DeployStageInterval{3, 5};
  expected.installingConfiguring = DeployStageInterval{5, 7};
  expected.launch = DeployStageInterval{8, std::nullopt};
  EXPECT_EQ(a.state().Get(), BackendDeploymentState(Finished{"1", "c", expected}));
}

TEST(StageRecorderTest, ReenteredStagesKeepTheirFirstStartAndTheirLastFinish) {
  int64_t now = 0;
  DeployStageRecorder recorder([&] { return now; });
  // Before the first timed state there is no stages value at all, as opposed to one with empty
  // intervals.
  EXPECT_EQ(recorder.toStages(), std::nullopt);
  const auto at = [&](int64_t t, agent::ChannelStateModel state) {
    now = t;
    recorder.onAgentState(state);
  };
  at(1, agent::Downloading{});
  at(2, agent::Verifying{});
  // Coming back to the download closes verifying at 3 and opens the download again with its old
  // start. Installing then moves the end from 2 to 4, so the interval 1 to 4 includes the
  // verifying in between.
  at(3, agent::Downloading{});
  at(4, agent::Installing{});
  at(5, agent::Restarting{});
  at(6, agent::Configuring{});
  // UpdateBlocked has no stage of its own and ends the installing stage at 7. The states at 4, 5
  // and 6 therefore show as the single interval 4 to 7.
  at(7, agent::UpdateBlocked{});
  auto stages = recorder.toStages();
  ASSERT_TRUE(stages);
  EXPECT_EQ(stages->download, (DeployStageInterval{1, 4}));
  EXPECT_EQ(stages->verifyingUnpacking, (DeployStageInterval{2, 3}));
  EXPECT_EQ(stages->installingConfiguring, (DeployStageInterval{4, 7}));
  EXPECT_EQ(stages->launch, std::nullopt);

  // A second recorder on the same clock variable; it knows nothing of the stages above.
  DeployStageRecorder open([&] { return now; });
  now = 10;
  open.onAgentState(agent::Downloading{});
  EXPECT_EQ(open.toStages()->download, (DeployStageInterval{10, std::nullopt}));
  now = 11;
  open.finishCurrentStage();
  // With no stage open any more, finishing again is accepted and the interval stays 10 to 11.
  open.finishCurrentStage();
  EXPECT_EQ(open.toStages()->download, (DeployStageInterval{10, 11}));
}

TEST_F(AttemptFixture, WorkflowReportsBecomeInProgressStates) {
  auto a = attempt("1");
  *time.now = 5;
  // A ToolState changes the published state but does not feed the stage recorder.
  AgentStateReportingFuncs::reportAgentState(a, agent::ToolState{"c", "IU", "2024.3", "1", agent::Downloading{}, 0.5});
  EXPECT_EQ(a.state().Get(), BackendDeploymentState(InProgress{"c", "IU", "2024.3", "1", ws::daemon_channel_state::Downloading{}, 0.5}));
  // The update replaces the state as a whole: the version and progress of the earlier report are
  // gone, not merged in. This kind of report does time its stage.
  AgentStateReportingFuncs::reportAgentState(a, agent::ToolOperationStateUpdate{"c", "IU", std::nullopt, "1", agent::Installing{}, std::nullopt});
  EXPECT_EQ(a.state().Get(), BackendDeploymentState(InProgress{"c", "IU", std::nullopt, "1", ws::daemon_channel_state::Installing{}, std::nullopt}));
  a.reportState(Finished{"1", "c", std::nullopt});
  const BackendDeploymentState finished = a.state().Get();
  const auto& stages = std::get<Finished>(finished).stages;
  ASSERT_TRUE(stages);
  EXPECT_EQ(stages->download, std::nullopt) << "an idle-wait state times no stage";
  // The stage opened at 5 is still open when the attempt finishes, and the final report leaves its
  // end empty.
  EXPECT_EQ(stages->installingConfiguring, (DeployStageInterval{5, std::nullopt}));
}

TEST_F(AttemptFixture, AnUnknownAgentStateIsNoMessageWithAWarning) {
  // Stands for a state type that this side does not know; parsing keeps it as raw data instead of
  // failing.
  const agent::ChannelStateModel unknown = agent::UnknownData{nlohmann::json::parse(R"({"type":"Teleporting"})")};
  EXPECT_EQ(AgentStateReportingFuncs::toRemDevState(unknown), ws::DaemonChannelStateModel(ws::daemon_channel_state::NoMessage{}));
  // Checked before the table below, so the single warning comes from the unknown state.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("Unknown channel state: Unknown(data=", 0), 0u) << warnings()[0];
  // Each state here must map to the one of the same name, so a swapped or dropped case in the
  // conversion shows up.
  const std::vector<std::pair<agent::ChannelStateModel, ws::DaemonChannelStateModel>> known = {
      {agent::NoMessage{}, ws::daemon_channel_state::NoMessage{}},     {agent::Downloading{}, ws::daemon_channel_state::Downloading{}},
      {agent::Installing{}, ws::daemon_channel_state::Installing{}},   {agent::Restarting{}, ws::daemon_channel_state::Restarting{}},
      {agent::Configuring{}, ws::daemon_channel_state::Configuring{}}, {agent::Verifying{}, ws::daemon_channel_state::Verifying{}},
      {agent::ApplyingPatches{}, ws::daemon_channel_state::ApplyingPatches{}},
      {agent::Uninstalling{}, ws::daemon_channel_state::Uninstalling{}}, {agent::Unpacking{}, ws::daemon_channel_state::Unpacking{}},
      {agent::Cancelling{}, ws::daemon_channel_state::Cancelling{}},   {agent::UpdateBlocked{}, ws::daemon_channel_state::UpdateBlocked{}}};
  for (const auto& [from, to] : known) EXPECT_EQ(AgentStateReportingFuncs::toRemDevState(from), to);
}

TEST(DistinctValuesProcessorTest, PassesAValueOnlyWhenItDiffersFromTheLast) {
  // Every call makes a new processor, so no last value carries over from one list to the next.
  const auto run = [](std::vector<std::optional<std::string>> values) {
    std::vector<std::optional<std::string>> passed;
    DistinctValuesProcessor<std::optional<std::string>> processor([&](std::optional<std::string> v) -> rt::Task<void> {
      passed.push_back(std::move(v));
      co_return;
    });
    rt::RunBlocking([&]() -> rt::Task<void> {
      for (auto& v : values) co_await processor.process(v);
    });
    return passed;
  };
  using V = std::vector<std::optional<std::string>>;
  // Only the directly preceding value matters: the second "a" is dropped, but the last one passes
  // because "b" came between.
  EXPECT_EQ(run(V{"a", "a", "b", "a"}), (V{"a", "b", "a"}));
  // The first null passes, so "nothing processed yet" must be kept apart from "the last value was
  // null".
  EXPECT_EQ(run(V{std::nullopt, std::nullopt, "a"}), (V{std::nullopt, "a"}));
}

// A status whose sending was cancelled by a newer one must not count as sent.
TEST(DistinctValuesProcessorTest, AValueTheDownstreamDidNotTakeComesThroughAgain) {
  std::vector<std::string> taken;
  bool refuseNext = true;
  DistinctValuesProcessor<std::string> processor([&](std::string v) -> rt::Task<void> {
    // The exchange returns true once and false from then on: the first delivery throws, later ones
    // are taken.
    if (std::exchange(refuseNext, false)) throw std::runtime_error("the connection went away");
    taken.push_back(std::move(v));
    co_return;
  });
  rt::RunBlocking([&]() -> rt::Task<void> {
    // The exception reaches the caller, and the value is not remembered as the last one.
    EXPECT_THROW(co_await processor.process("a"), std::runtime_error);
    co_await processor.process("a");
    // By now "a" has been delivered, so this call is filtered out and the list holds it once.
    co_await processor.process("a");
  });
  EXPECT_EQ(taken, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
