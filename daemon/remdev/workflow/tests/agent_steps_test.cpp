// The workflow's steps against a scripted stand-in agent on loopback: install, update and launch with
// the operation followed on its stream, the idle wait, stop requests, rejoining, and whole attempts.

#include "daemon/remdev/workflow/tests/agent_fixture.h"

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace workflow_test;
using Texts = std::vector<std::string>;

const std::string kLaunchOk = R"({"type":"success","buildNumber":"999"})";

TEST(AgentStepsTest, InstallFollowsTheOperationAndLaunchesTheFinishedChannel) {
  WorkflowFixture f;
  f.agent.rest("/tools/install", {R"({"type":"success","channelId":"c1"})"});
  f.agent.stream("/system/tool-operation/c1/status",
                 {stateFrame("c1", "Downloading"), R"({"type":"surprise"})", stateFrame("c1", "Installing"),
                  finishedFrame("c2")});
  f.agent.rest("/tools/launch", {kLaunchOk});
  const auto outcome = f.run([](PrepareAndLaunchIdeWorkflow& w) {
    return w.installCurrentBuildAndLaunch("IU", "241.5", "/work/p", true);
  });
  EXPECT_EQ(outcome, BackendOutcome(backend_outcome::Ready{"c2"}));
  EXPECT_EQ(f.agent.bodies("/tools/install"), Texts{R"({"toolId":"IU","buildNumber":"241.5"})"});
  EXPECT_EQ(
      f.agent.bodies("/tools/launch"),
      Texts{
          R"({"channelId":"c2","toolId":"IU","projectPath":"/work/p","launchArguments":["serverMode","larkLightHost"],"runAs":null})"});
  EXPECT_EQ(f.attempt->channelId().Get(), "c2");
  EXPECT_TRUE(f.logged(Level::INFO, "Installing IU build 241.5"));
  EXPECT_TRUE(f.logged(Level::INFO, "Launching channel c2 for IU"));
  EXPECT_EQ(f.lines(Level::WARN).size(), 1u);
  EXPECT_EQ(f.lines(Level::WARN)[0].rfind("Ignoring an unknown tool operation event: ", 0), 0u);
}

TEST(AgentStepsTest, OperationFailuresBecomeTheStepsLaunchError) {
  struct Case {
    const char* name;
    std::string startAnswer;
    std::vector<std::string> frames;
    LaunchError expected;
    std::string errorLine;
  };
  const std::string closed = PrepareAndLaunchIdeWorkflow::kClosedStreamReason;
  const std::vector<Case> cases = {
      {"stream ends without a final event",
       R"({"type":"success","channelId":"c1"})",
       {stateFrame("c1", "Downloading")},
       launch_error::BackendInstallError{closed, std::nullopt},
       "Failed to install IU build 241.5: " + closed},
      {"operation error with stack and cause",
       R"({"type":"success","channelId":"c1"})",
       {R"({"type":"error","error":"disk full","stacktrace":"at x\nat y","cause":{"code":"cancelled"}})"},
       launch_error::BackendInstallError{"disk full", LaunchErrorCause(launch_error_cause::Cancelled{})},
       "Failed to install IU build 241.5: disk full\nat x\nat y"},
      {"start error with stack",
       R"({"type":"error","message":"no space","stacktrace":"trace","cause":{"code":"cancelled"}})",
       {},
       launch_error::BackendInstallError{"no space", LaunchErrorCause(launch_error_cause::Cancelled{})},
       "Failed to install IU build 241.5: no space\ntrace"},
  };
  for (const auto& c : cases) {
    WorkflowFixture f;
    f.agent.rest("/tools/install", {c.startAnswer});
    f.agent.stream("/system/tool-operation/c1/status", c.frames);
    const auto outcome = f.run([](PrepareAndLaunchIdeWorkflow& w) {
      return w.installCurrentBuildAndLaunch("IU", "241.5", std::nullopt, false);
    });
    EXPECT_EQ(outcome, BackendOutcome(backend_outcome::Failed{c.expected})) << c.name;
    EXPECT_EQ(f.lines(Level::ERROR), Texts{c.errorLine}) << c.name;
    EXPECT_TRUE(f.agent.bodies("/tools/launch").empty()) << c.name;
  }
}

TEST(AgentStepsTest, UnknownAnswersRaiseWithTheirTextForm) {
  WorkflowFixture f;
  f.agent.rest("/tools/install", {R"({"type":"later"})"});
  f.agent.rest("/tools/launch", {R"({"type":"later"})"});
  try {
    f.run([](PrepareAndLaunchIdeWorkflow& w) {
      return w.installCurrentBuildAndLaunch("IU", "241.5", std::nullopt, false);
    });
    ADD_FAILURE() << "no failure";
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unknown start response type: ", 0), 0u) << e.what();
  }
  try {
    f.run(
        [](PrepareAndLaunchIdeWorkflow& w) { return w.launchExistingTool("c", "IU", std::nullopt, false); });
    ADD_FAILURE() << "no failure";
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unknown launch response type: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(f.lines(Level::ERROR).empty());
}

TEST(AgentStepsTest, UpdateRefusesARunningChannelOrStopsItFirst) {
  {
    WorkflowFixture f;
    f.agent.rest("/tools", {toolsBody({{"c", "IU", "241.1", false},
                                       {"other", "IU", "241.2", true},
                                       {"c", "IU", "241.1", true}})});
    const auto outcome = f.run([](PrepareAndLaunchIdeWorkflow& w) {
      return w.updateCurrentBuildAndLaunch("IU", "241.5", std::nullopt, "c", false, false);
    });
    const std::string reason = "Velmora IDE 2024.1 is running";
    EXPECT_EQ(outcome, BackendOutcome(backend_outcome::Failed{launch_error::BackendUpdateError{
                           reason, launch_error_cause::ToolRunning{"Velmora IDE", "2024.1"}}}));
    EXPECT_EQ(f.lines(Level::ERROR), Texts{reason});
    EXPECT_TRUE(f.agent.bodies("/tools/update").empty());
  }
  {
    WorkflowFixture f;
    f.agent.rest("/tools/stop", {R"({"type":"success"})"});
    f.agent.rest("/tools/update", {R"({"type":"success","channelId":"elsewhere"})"});
    f.agent.stream("/system/tool-operation/c/status", {finishedFrame("c")});
    f.agent.rest("/tools/launch", {kLaunchOk});
    const auto outcome = f.run([](PrepareAndLaunchIdeWorkflow& w) {
      return w.updateCurrentBuildAndLaunch("IU", "241.5", std::nullopt, "c", true, false);
    });
    EXPECT_EQ(outcome, BackendOutcome(backend_outcome::Ready{"c"}));
    EXPECT_EQ(f.agent.targets(),
              (Texts{"/tools/stop", "/tools/update", "/system/tool-operation/c/status", "/tools/launch"}));
    EXPECT_EQ(f.agent.bodies("/tools/stop"), Texts{R"({"channelId":"c","force":true,"timeoutSeconds":30})"});
    const auto info = f.lines(Level::INFO);
    const auto at = [&](const std::string& line) {
      return std::find(info.begin(), info.end(), line) - info.begin();
    };
    EXPECT_LT(at("Stopping IU 241.5 before update (channelId=c)."), at("Tool with channelId=c stopped"));
    EXPECT_LT(at("Tool with channelId=c stopped"), at("Updating channel c to 241.5"));
    EXPECT_LT(at("Updating channel c to 241.5"), static_cast<long>(info.size()));
  }
}

TEST(AgentStepsTest, StopRequestsAreServedInArrivalOrderUntilAStopFails) {
  WorkflowFixture f;
  f.agent.rest("/tools/stop",
               {R"({"type":"success"})", R"({"type":"later"})", R"({"type":"error","message":"refused"})"});
  for (const char* channel : {"c1", "c2", "c3", "c4"}) f.attempt->requestBackendStop(channel);
  std::optional<BackendStopException> failure;
  try {
    f.run([](PrepareAndLaunchIdeWorkflow& w) { return w.processStopRequests(); });
  } catch (const BackendStopException& e) {
    failure.emplace(e);
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, "refused");
  EXPECT_EQ(failure->cause, std::nullopt);
  const auto bodies = f.agent.bodies("/tools/stop");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], R"({"channelId":"c3","force":true,"timeoutSeconds":30})");
  EXPECT_EQ(f.lines(Level::ERROR), (Texts{"Unexpected response while stopping tool",
                                          "Failed to stop tool with channelId=c3: refused"}));
  EXPECT_TRUE(f.logged(Level::INFO, "A controller asked to stop the backend on channel c2"));
}

TEST(AgentStepsTest, RejoinTellsWhatTheChannelsBackendIs) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string tools;
    RejoinedOperation expected;
  };
  using namespace rejoined_operation;
  const std::vector<Case> cases = {
      {"stream ends, tool listed and stopped",
       {stateFrame("c", "Installing")},
       toolsBody({{"c", "IU", "241.5", false}}),
       Resolved{backend_action::LaunchInstalled{"241.5", "c"}}},
      {"finished on another channel",
       {finishedFrame("c2")},
       toolsBody({{"c", "IU", "241.1", true}, {"c2", "IU", "241.5", true}}),
       Resolved{backend_action::UseRunning{"241.5", "c2"}}},
      {"no tool on the channel",
       {finishedFrame("c")},
       toolsBody({{"x", "IU", "241.5", false}}),
       NotInstalled{}},
      {"blocked",
       {},
       toolsBody({{"c", "IU", "241.5", false}, {"d", "IU", "241.9", true}}),
       Failed{launch_error::BackendLaunchError{std::nullopt, launch_error_cause::InstallationBlocked{}}}},
      {"operation failed",
       {R"({"type":"error","error":"broken","stacktrace":null,"cause":null})"},
       toolsBody({}),
       Failed{launch_error::BackendInstallError{"broken", std::nullopt}}},
  };
  for (const auto& c : cases) {
    WorkflowFixture f;
    f.agent.stream("/system/tool-operation/c/status", c.frames);
    f.agent.rest("/tools", {c.tools});
    EXPECT_EQ(f.run([](PrepareAndLaunchIdeWorkflow& w) { return w.rejoin("c"); }), c.expected) << c.name;
  }
  WorkflowFixture f;
  f.agent.stream("/system/tool-operation/c/status", {finishedFrame("c")});
  f.agent.rest("/tools", {toolsBody({})});
  f.run([](PrepareAndLaunchIdeWorkflow& w) { return w.rejoin("c"); });
  EXPECT_TRUE(f.logged(Level::INFO, "The agent has no tool on channel c; resolving the backend again"));
}

TEST(AgentStepsTest, IdleWaitReportsTheFirstBusyStateOfEachList) {
  WorkflowFixture f;
  const std::string busy =
      R"({"channelId":"c","toolId":"IU","version":null,"buildNumber":"241.5","state":{"type":"Installing"},"progress":0.25})";
  const std::string other =
      R"({"channelId":"d","toolId":"IU","version":null,"buildNumber":"241.6","state":{"type":"Downloading"},"progress":null})";
  f.agent.stream("/system/wait-for-idle/IU", {"[]", "[" + busy + "," + other + "]"});
  f.run([](PrepareAndLaunchIdeWorkflow& w) { return w.waitForIdleBackend("IU"); });
  const auto state = f.attempt->state().Get();
  const auto* progress = std::get_if<states::InProgress>(&state);
  ASSERT_NE(progress, nullptr) << quill::records::ValueText(state);
  EXPECT_EQ(progress->channelId, "c");
  EXPECT_EQ(progress->progress, 0.25);
  const auto debug = f.lines(Level::DEBUG);
  EXPECT_EQ(
      std::count_if(debug.begin(), debug.end(),
                    [](const std::string& l) { return l.rfind("Busy state received for IU: ", 0) == 0; }),
      2);
  EXPECT_TRUE(f.logged(Level::INFO, "Waiting for idle host state for IU"));
  EXPECT_TRUE(f.logged(Level::INFO, "Done waiting for idle host state for IU"));
}

server::deploy::ResolvedDeployment deploymentOf(std::optional<std::string> build,
                                                std::optional<std::string> archive = std::nullopt) {
  server::deploy::ResolvedDeployment d;
  d.request.toolId = "IU";
  d.request.buildNumber = std::move(build);
  d.request.backendArchivePath = std::move(archive);
  d.projectPath = "/work/p";
  return d;
}

TEST(AgentStepsTest, AnAttemptAsksTheUserInstallsAndFinishes) {
  const auto deployment = deploymentOf("241.5");
  WorkflowFixture f(deployment);
  f.answer = "install";
  f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
  f.agent.stream("/system/wait-for-idle/IU", {});
  f.agent.rest("/tools", {toolsBody({{"old", "IU", "233.9", false}, {"py", "PY", "241.5", true}})});
  f.agent.rest("/tools/install", {R"({"type":"success","channelId":"new"})"});
  f.agent.stream("/system/tool-operation/new/status",
                 {stateFrame("new", "Installing"), finishedFrame("new")});
  f.agent.rest("/tools/launch", {kLaunchOk});
  f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
  EXPECT_EQ(f.questions, (std::vector<Texts>{{"update_or_install", "Velmora IDE", "233.9"}}));
  const auto state = f.attempt->state().Get();
  const auto* finished = std::get_if<states::Finished>(&state);
  ASSERT_NE(finished, nullptr) << quill::records::ValueText(state);
  EXPECT_EQ(finished->buildNumber, "241.5");
  EXPECT_EQ(finished->channelId, "new");
  EXPECT_EQ(
      f.agent.bodies("/tools/launch"),
      Texts{
          R"({"channelId":"new","toolId":"IU","projectPath":"/work/p","launchArguments":["serverMode"],"runAs":null})"});
  EXPECT_TRUE(f.logged(Level::INFO,
                       "Launching IU 241.5 without Lark Light: Lark Light is not requested for this launch"));
  EXPECT_TRUE(f.logged(Level::INFO, "Backend ready for toolId: IU, buildNumber: 241.5, channelId: new"));
}

TEST(AgentStepsTest, TheQuestionShowsTheInstalledBuildAndAnUnsupportedAnswerEndsTheAttempt) {
  const auto deployment = deploymentOf("241.5");
  WorkflowFixture f(deployment);
  f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
  f.agent.stream("/system/wait-for-idle/IU", {});
  f.agent.rest("/tools", {toolsBody({{"old", "IU", "233.9", true}})});
  std::optional<server::deploy::status::BackendDeploymentState> whileAsked;
  f.ports.askController = [&](std::string scenario, std::string ideName,
                              std::string build) -> Task<std::string> {
    f.questions.push_back({scenario, ideName, build});
    whileAsked = f.attempt->state().Get();
    co_return "Update";
  };
  try {
    f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
    ADD_FAILURE() << "no failure";
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Unsupported decision 'Update' for StopAndUpdateOrInstall");
  }
  EXPECT_EQ(f.questions, (std::vector<Texts>{{"stop_or_install", "Velmora IDE", "233.9"}}));
  EXPECT_EQ(whileAsked, server::deploy::status::BackendDeploymentState(
                            states::AwaitingDecision{"stop_or_install", "Velmora IDE", "233.9"}));
  EXPECT_EQ(f.attempt->state().Get(),
            server::deploy::status::BackendDeploymentState(states::Preparing{"241.5"}));
  EXPECT_TRUE(f.agent.bodies("/tools/install").empty());
}

TEST(AgentStepsTest, AnArchiveDeploymentWaitsForReadiness) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::optional<LaunchErrorCause> failure;
    bool goneAtSecondCheck;  // the liveness checks answer running, or running then gone
  };
  const std::vector<Case> cases = {
      {"running",
       {R"({"type":"notRunning"})", R"({"type":"running","link":null,"openProjects":[]})"},
       std::nullopt},
      {"stream closed",
       {R"({"type":"notRunning"})"},
       LaunchErrorCause(launch_error_cause::StatusStreamClosed{})},
      {"process exited",
       {R"({"type":"notRunning"})", R"({"type":"notRunning"})"},
       LaunchErrorCause(launch_error_cause::ProcessExited{}),
       true},
  };
  for (const auto& c : cases) {
    const auto deployment = deploymentOf(std::nullopt, "/local/ide.tar.gz");
    WorkflowFixture f(deployment);
    std::vector<std::string> uploads;
    f.ports.uploadArchive = [&](std::string path, std::optional<HostOs> os) -> Task<std::string> {
      uploads.push_back(path + " " + LarkLightLaunchArgsFuncs::hostOsName(os));
      co_return "/home/u/.rd-archive-1/ide.tar.gz";
    };
    f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
    f.agent.stream("/system/wait-for-idle/IU", {});
    f.agent.rest("/tools/archive/install", {R"({"type":"success","channelId":"a"})"});
    f.agent.stream("/system/tool-operation/a/status", {finishedFrame("a")});
    // The listing after the install, then the liveness checks (a slow stream may add checks: the last answer
    // repeats).
    std::vector<std::string> listings = {toolsBody({{"a", "IU", "241.7", false}}),
                                         toolsBody({{"a", "IU", "241.7", true}})};
    if (c.goneAtSecondCheck) listings.push_back(toolsBody({}));
    f.agent.rest("/tools", listings);
    f.agent.rest("/tools/launch", {kLaunchOk});
    f.agent.stream("/system/get-tool-status/a", c.statuses);
    f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
    EXPECT_EQ(uploads, Texts{"/local/ide.tar.gz Linux"}) << c.name;
    EXPECT_EQ(f.agent.bodies("/tools/archive/install"),
              Texts{R"({"toolId":"IU","archivePath":"/home/u/.rd-archive-1/ide.tar.gz"})"});
    const auto state = f.attempt->state().Get();
    if (c.failure) {
      EXPECT_EQ(state,
                server::deploy::status::BackendDeploymentState(states::Failed{
                    launch_error::BackendLaunchError{std::nullopt, *c.failure}, "241.7", std::nullopt}))
          << c.name << ": " << quill::records::ValueText(state);
    } else {
      EXPECT_TRUE(std::holds_alternative<states::Finished>(state))
          << c.name << ": " << quill::records::ValueText(state);
    }
  }
}

TEST(AgentStepsTest, AFailedStopEndsTheAttemptWithAStopError) {
  const auto deployment = deploymentOf("241.5");
  WorkflowFixture f(deployment);
  f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
  f.agent.stream("/system/wait-for-idle/IU", {});
  f.agent.rest("/tools", {toolsBody({{"old", "IU", "233.9", false}})});
  f.agent.rest("/tools/stop",
               {R"({"type":"error","message":"still busy","stacktrace":"st","cause":{"code":"cancelled"}})"});
  bool asked = false;
  f.ports.askController = [&](std::string, std::string, std::string) -> Task<std::string> {
    asked = true;
    f.attempt->requestBackendStop("old");  // the controller stops the backend instead of answering
    const rt::Channel<std::string> never;
    co_return co_await never.Receive();
  };
  f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
  EXPECT_TRUE(asked);
  EXPECT_EQ(
      f.attempt->state().Get(),
      server::deploy::status::BackendDeploymentState(states::Failed{
          launch_error::BackendStopError{"still busy", LaunchErrorCause(launch_error_cause::Cancelled{})},
          "241.5", std::nullopt}));
  EXPECT_TRUE(f.logged(Level::ERROR, "Failed to stop tool with channelId=old: still busy\nst"));
}

TEST(AgentStepsTest, AResumedAttemptRejoinsAndSkipsTheIdleWaitAndTheChoice) {
  const auto deployment = deploymentOf("241.5");
  WorkflowFixture f(deployment, "c", true);
  f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
  f.agent.stream("/system/tool-operation/c/status", {stateFrame("c", "Installing")});
  f.agent.rest("/tools", {toolsBody({{"c", "IU", "241.5", true}})});
  f.agent.rest("/tools/launch", {kLaunchOk});
  f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
  EXPECT_EQ(f.agent.targets(),
            (Texts{"/status", "/system/tool-operation/c/status", "/tools", "/tools/launch"}));
  EXPECT_EQ(
      f.agent.bodies("/tools/launch"),
      Texts{
          R"({"channelId":"c","toolId":"IU","projectPath":"/work/p","launchArguments":["serverMode"],"runAs":null})"});
  EXPECT_TRUE(f.questions.empty());
  EXPECT_TRUE(std::holds_alternative<states::Finished>(f.attempt->state().Get()));
}

TEST(AgentStepsTest, AnAttemptEndsOnAMissingBuildOrAnUnusableInstalledChannel) {
  {
    const auto deployment = deploymentOf(std::nullopt);
    WorkflowFixture f(deployment);
    f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
    f.agent.stream("/system/wait-for-idle/IU", {});
    try {
      f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
      ADD_FAILURE() << "no failure";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), "Required value was null.");
    }
    EXPECT_EQ(f.agent.targets(), (Texts{"/status", "/system/wait-for-idle/IU"}));
  }
  struct Case {
    std::string tools;
    LaunchErrorCause cause;
  };
  for (const auto& c : std::vector<Case>{
           {toolsBody({{"other", "IU", "241.5", false}}), launch_error_cause::InstallationNotFound{}},
           {toolsBody({{"ch", "IU", "241.5", false}, {"x", "IU", "241.6", true}}),
            launch_error_cause::InstallationBlocked{}}}) {
    auto deployment = deploymentOf("241.5");
    deployment.request.installedChannelId = "ch";
    WorkflowFixture f(deployment);
    f.agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
    f.agent.stream("/system/wait-for-idle/IU", {});
    f.agent.rest("/tools", {c.tools});
    f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, deployment); });
    EXPECT_EQ(f.attempt->state().Get(),
              server::deploy::status::BackendDeploymentState(states::Failed{
                  launch_error::BackendLaunchError{std::nullopt, c.cause}, "241.5", std::nullopt}));
    EXPECT_TRUE(f.agent.bodies("/tools/launch").empty());
  }
}

TEST(AgentStepsTest, WithStackTraceAddsExactlyOneLineFeed) {
  EXPECT_EQ(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace("r", std::nullopt), "r");
  EXPECT_EQ(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace("r", ""), "r\n");
  EXPECT_EQ(PrepareAndLaunchIdeWorkflowFuncs::withStackTrace("r", "a\nb"), "r\na\nb");
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
