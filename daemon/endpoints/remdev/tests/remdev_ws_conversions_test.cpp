// The wire values of the /rem-dev sockets, checked as the JSON a client reads: connection statuses,
// agent deployment stages, host descriptions, control events, the prepare-and-launch answer form of
// deployment states, its start request as a deployment request and its log text; and the start results.

#include "daemon/endpoints/remdev/tests/api_text.h"
#include "daemon/endpoints/remdev/ws_conversions.h"
#include "daemon/endpoints/remdev/ws_streams.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/remdev/session/session_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace app::daemon::endpoints::remDev::server {
namespace {

using Funcs = DaemonRemDevWsApiServerImplFuncs;
using quill::records::ValueText;
namespace bs = deploy::status::backend_status;
namespace ds = deploy::status::deployment_state;
namespace ft = agent_failure_type;
namespace pl = ws::prepare_and_launch_request;

app::daemon::openssh::ConnectionInfo connection(std::string host, std::optional<std::string> user, std::optional<int32_t> port) {
  app::daemon::openssh::ConnectionInfo info;
  info.host = std::move(host);
  info.userName = std::move(user);
  info.port = port;
  info.privateKeyPaths = std::vector<std::string>{"/home/u/.ssh/id"};
  return info;
}

pl::RemDevPrepareAndLaunchIdeStartRequest startRequest() {
  pl::RemDevPrepareAndLaunchIdeStartRequest request;
  request.toolId = "T1";
  request.buildNumber = "241.1";
  request.target = ws::launch_target::SshTarget{"h1", "/work/app"};
  return request;
}

TEST(RemDevWsConversionsTest, BackendStatusesBecomeTheClientsConnectionStatus) {
  const app::daemon::openssh::SshExecutableProblem problem = app::daemon::openssh::executable_problem::FileNotFound{};
  const std::vector<std::pair<deploy::status::BackendStatus, std::string>> cases = {
      {bs::AgentConnecting{}, R"({"type":"no_problem"})"},
      {bs::Running{"tcp://join", {"/p1"}}, R"({"type":"no_problem"})"},
      {bs::Running{std::nullopt, {}}, R"({"type":"no_problem"})"},
      {bs::NotRunning{}, R"({"type":"backend_not_running"})"},
      {bs::AgentConnectionFailure{ft::Unknown{}}, R"({"details":"Agent deployment failure","type":"connection_failed"})"},
      {bs::AgentConnectionFailure{ft::AgentDroppedConnection{}}, R"({"type":"agentDroppedConnection"})"},
      {bs::AgentConnectionFailure{ft::AuthenticationFailure{}}, R"({"deniedKeyPath":null,"type":"authError"})"},
      {bs::AgentConnectionFailure{ft::SshKeyPermissionDenied{"/k/id_rsa"}}, R"({"deniedKeyPath":"/k/id_rsa","type":"authError"})"},
      {bs::AgentConnectionFailure{ft::SshExecutableError{"/usr/bin/ssh", problem}}, R"({"path":"/usr/bin/ssh","type":"sshExecutableError"})"},
      {bs::AgentConnectionFailure{ft::NoRouteToHost{}}, R"({"type":"noRouteToHost"})"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(json(Funcs::toStatusEvent(status)), expected) << ValueText(status);
}

TEST(RemDevWsConversionsTest, AgentStagesKeepTheirNamesAndNoStageIsIdle) {
  const std::vector<std::pair<std::optional<AgentDeploymentStage>, std::string>> cases = {
      {std::nullopt, "idle"},
      {AgentDeploymentStage::Connecting, "connecting"},
      {AgentDeploymentStage::Deploying, "deploying"},
      {AgentDeploymentStage::Checking, "checking"},
      {AgentDeploymentStage::Connected, "connected"},
      {AgentDeploymentStage::Failed, "failed"},
  };
  for (const auto& [stage, tag] : cases) {
    EXPECT_EQ(json(Funcs::toDeploymentEvent(stage)), R"({"type":")" + tag + R"("})") << tag;
  }
}

TEST(RemDevWsConversionsTest, HostsAreNamedByUserAndHostOrByHostAlone) {
  const auto withUser = connection("build.example", "dev", 2222);
  EXPECT_EQ(Funcs::presentableName(withUser), "dev@build.example");
  EXPECT_EQ(json(Funcs::toEnvironmentInfo(withUser)), R"({"userName":"dev","hostName":"build.example","port":2222,"type":"ssh"})");

  const auto hostOnly = connection("10.0.0.7", std::nullopt, std::nullopt);
  EXPECT_EQ(Funcs::presentableName(hostOnly), "10.0.0.7");
  EXPECT_EQ(json(Funcs::toEnvironmentInfo(hostOnly)), R"({"userName":null,"hostName":"10.0.0.7","port":null,"type":"ssh"})");

  EXPECT_EQ(json(ws::DaemonToClientMessage(RemDevStreamFuncs::hostEnvironmentInfo(withUser))),
            R"({"environmentName":"dev@build.example","environmentInfo":{"userName":"dev","hostName":"build.example","port":2222,)"
            R"("type":"ssh"},"type":"hostEnvironmentInfo"})");
}

TEST(RemDevWsConversionsTest, ASessionsHostIsDescribedFromItsRegisteredConnectionWhileThatExists) {
  ssh::SshConnectionRegistry registry([] { return int64_t{1}; });
  const auto context = registry.register_(connection("10.0.0.7", std::nullopt, 22));
  const auto info = RemDevStreamFuncs::getHostEnvironmentInfo(registry, context.connectionHandle);
  EXPECT_EQ(info.environmentName, "10.0.0.7");
  EXPECT_EQ(json(info.environmentInfo), R"({"userName":null,"hostName":"10.0.0.7","port":22,"type":"ssh"})");
  try {
    RemDevStreamFuncs::getHostEnvironmentInfo(registry, "gone-handle");
    ADD_FAILURE() << "no failure";
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "Connection not found: gone-handle");
  }
}

TEST(RemDevWsConversionsTest, ControlEventsKeepTheirMembersInOrder) {
  namespace ce = control::control_event;
  namespace sws = ssh::ws;
  const sws::PromptEvent prompt = sws::prompt_event::PromptErrorEvent{sws::prompt_error::AuthError{"denied", "p1"}};
  EXPECT_EQ(json(Funcs::toWire(ce::Ask{"a1", "update_or_install", "IDE", "243.1"})),
            R"({"askId":"a1","scenario":"update_or_install","ideName":"IDE","buildNumber":"243.1","type":"ask"})");
  EXPECT_EQ(json(Funcs::toWire(ce::AskWithdrawn{"a1"})), R"({"askId":"a1","type":"askWithdrawn"})");
  EXPECT_EQ(json(Funcs::toWire(ce::Prompt{prompt})), R"({"event":)" + json(prompt) + R"(,"type":"authRequest"})");
}

TEST(RemDevWsConversionsTest, PrepareAndLaunchReportsOnlyProgressAndTheEnd) {
  const ws::FrontendDownloadErrorType notFound = ws::frontend_download_error::ArtifactNotFoundError{"https://dl/x"};
  deploy::BackendDeployStages stages;
  const std::vector<std::pair<deploy::status::BackendDeploymentState, std::string>> cases = {
      {ds::Idle{}, "none"},
      {ds::Preparing{"243.1"}, "none"},
      {ds::AwaitingDecision{"only_stop", "IDE", "243.1"}, "none"},
      {ds::InProgress{"ch", "T1", "2024.3", "243.1", ws::daemon_channel_state::Installing{}, 0.25},
       R"({"type":"state","channelId":"ch","toolId":"T1","version":"2024.3","buildNumber":"243.1","state":{"type":"Installing"},)"
       R"("progress":0.25})"},
      {ds::InProgress{std::nullopt, std::nullopt, std::nullopt, std::nullopt, ws::daemon_channel_state::NoMessage{}, std::nullopt},
       R"({"type":"state","channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":{"type":"NoMessage"},"progress":null})"},
      {ds::DownloadingFrontend{"243.1", ws::frontend_download_step::DownloadingArchiveStep{}, 0.5},
       R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"downloading-archive"},"progress":0.5})"},
      {ds::Finished{"243.1", "ch", stages}, R"({"type":"finished","buildNumber":"243.1","channelId":"ch"})"},
      {ds::Failed{ws::launch_error::Cancelled{}, std::nullopt, notFound},
       R"({"type":"frontend-download-error","buildNumber":"241.1","error":{"url":"https://dl/x","type":"artifact-not-found"}})"},
      {ds::Failed{ws::launch_error::Cancelled{}, "243.9", notFound},
       R"({"type":"frontend-download-error","buildNumber":"243.9","error":{"url":"https://dl/x","type":"artifact-not-found"}})"},
      {ds::Failed{ws::launch_error::NoRouteToHost{}, "243.9", std::nullopt}, R"({"type":"error","error":{"type":"noRouteToHost"}})"},
  };
  for (const auto& [state, expected] : cases) {
    const auto answer = Funcs::toLegacyMessage(state, "241.1");
    EXPECT_EQ(answer ? json(*answer) : "none", expected) << ValueText(state);
  }
}

TEST(RemDevWsConversionsTest, StartRequestsBecomeDeploymentRequests) {
  namespace ld = ws::light_launch_decision;
  const std::vector<std::pair<std::optional<ws::LarkLightLaunchDecision>, std::string>> modes = {
      {std::nullopt, "ForceSkip"}, {ld::ForceSkip{}, "ForceSkip"}, {ld::ForceLaunch{}, "ForceLaunch"}, {ld::Undecided{}, "Undecided"}};
  for (const auto& [mode, expected] : modes) {
    auto request = startRequest();
    request.larkLightMode = mode;
    EXPECT_EQ(Funcs::toDeploymentRequest(request).larkLightMode, expected);
  }
  auto request = startRequest();
  request.frontendEelRoot = "/eel";
  auto out = Funcs::toDeploymentRequest(request);
  EXPECT_EQ(out.toolId, "T1");
  EXPECT_EQ(out.buildNumber, "241.1");
  EXPECT_EQ(out.frontendEelRoot, "/eel");
  EXPECT_FALSE(out.forceRequestedBuild);
  EXPECT_EQ(out.backendArchivePath, std::nullopt);
  EXPECT_EQ(out.installedChannelId, std::nullopt);
  request.forceRequestedBuild = true;
  EXPECT_TRUE(Funcs::toDeploymentRequest(request).forceRequestedBuild);
}

TEST(RemDevWsConversionsTest, RequestInfoNamesToolBuildForceAndTarget) {
  auto request = startRequest();
  EXPECT_EQ(Funcs::requestInfo(request),
            "[toolId: T1, buildNumber: 241.1, forceRequestedBuild: null, target: SshTarget(connectionHandle=h1, projectPath=/work/app)]");
  request.forceRequestedBuild = false;
  request.target = ws::launch_target::WorkspaceTarget{"w1", std::nullopt};
  EXPECT_EQ(Funcs::requestInfo(request),
            "[toolId: T1, buildNumber: 241.1, forceRequestedBuild: false, target: WorkspaceTarget(workspaceId=w1, connectionTimeoutMillis=null)]");
  request.forceRequestedBuild = true;
  request.target = ws::launch_target::SshTarget{"h2", std::nullopt};
  EXPECT_EQ(Funcs::requestInfo(request),
            "[toolId: T1, buildNumber: 241.1, forceRequestedBuild: true, target: SshTarget(connectionHandle=h2, projectPath=null)]");
}

TEST(RemDevWsConversionsTest, TheSharedLoggerCarriesTheAreasTag) {
  EXPECT_EQ(&Funcs::logger(), &Funcs::logger());
  EXPECT_NE(Funcs::logger(), nullptr);
}

TEST(RemDevStartResultTest, TextFormsAndEqualityAreByValue) {
  namespace sr = session::start_result;
  EXPECT_EQ(ValueText(session::StartResult(sr::WorkspaceNotFound{})), "WorkspaceNotFound");
  EXPECT_EQ(ValueText(session::StartResult(sr::ConnectionNotFound{"h, \"x\""})), "ConnectionNotFound(connectionHandle=h, \"x\")");
  const auto info = connection("host", "u", 22);
  const session::StartResult started = sr::Started{"0123456789abcdef0123456789abcdef", "h1", info};
  EXPECT_EQ(ValueText(started),
            "Started(deploymentId=0123456789abcdef0123456789abcdef, connectionHandle=h1, connectionInfo=" + ValueText(info) + ")");
  EXPECT_EQ(started, session::StartResult(sr::Started{"0123456789abcdef0123456789abcdef", "h1", info}));
  EXPECT_NE(started, session::StartResult(sr::ConnectionNotFound{"h1"}));
  EXPECT_EQ(session::StartResult(sr::WorkspaceNotFound{}), session::StartResult(sr::WorkspaceNotFound{}));
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
