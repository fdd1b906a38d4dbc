// Whole attempts that end with a frontend launch, on a real entity kernel: the local frontend override
// is a stand-in installation whose launcher reports its arguments. A light launch starts the frontend
// before the backend action, with the SSH flags as whole arguments, and not again at the end; the
// ordinary frontend starts after the finished state with "thinClient" and the join link.

#include "daemon/remdev/workflow/tests/agent_fixture.h"

#include "daemon/apps/testsupport/apps_kernel.h"

#include <cstdlib>

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace workflow_test;
using namespace app::daemon::applications::testing;
using Texts = std::vector<std::string>;

struct FrontendOverride {
  app::entities::testing::TempDir dir;
  FakeInstallations installs{dir};
  explicit FrontendOverride(const std::string& build) {
    const auto home = installs.install("VelmoraClient-" + build, build);
    ::setenv("VELMORA_DAEMON_LOCAL_FRONTEND_PATH", home.c_str(), 1);
  }
  ~FrontendOverride() { ::unsetenv("VELMORA_DAEMON_LOCAL_FRONTEND_PATH"); }
};

server::deploy::ResolvedDeployment deployment(const std::string& build, const std::string& lightMode) {
  server::deploy::ResolvedDeployment d;
  d.request.toolId = "IU";
  d.request.buildNumber = build;
  d.request.larkLightMode = lightMode;
  d.projectPath = "/work/my project";
  return d;
}

void scriptInstall(ScriptedAgent& agent, const std::string& build) {
  agent.rest("/status", {R"({"status":"ok","os":"Linux"})"});
  agent.stream("/system/wait-for-idle/IU", {});
  agent.rest("/tools", {toolsBody({})});
  agent.rest("/tools/install", {R"({"type":"success","channelId":"c"})"});
  agent.stream("/system/tool-operation/c/status", {finishedFrame("c")});
  agent.rest("/tools/launch", {R"({"type":"success","buildNumber":")" + build + R"("})"});
}

// Runs the attempt on a real kernel with no client connected and the override's installation as the
// frontend; answers what the frontend's launcher was started with.
LaunchReport launchedFrontend(WorkflowFixture& f, const server::deploy::ResolvedDeployment& request,
                              const std::string& build) {
  f.ports.clientCount = [] { return 0; };
  scriptInstall(f.agent, build);
  FrontendOverride frontend(build);
  InAppsKernel([&](rt::Scope) -> Task<void> {
    auto workflow = f.workflow();
    co_await workflow->runWithClient(f.client, request);
  });
  EXPECT_TRUE(f.logged(Level::INFO, "Using local frontend override: " +
                                        std::string(std::getenv("VELMORA_DAEMON_LOCAL_FRONTEND_PATH"))));
  return frontend.installs.awaitLaunch();
}

TEST(FrontendAttemptTest, ALightLaunchStartsTheFrontendBeforeTheBackendWithWholeArguments) {
  const std::string build = "263.10000";
  const auto request = deployment(build, "ForceLaunch");
  WorkflowFixture f(request);
  f.ports.sshHost = [] { return LarkLightSshHost{"dev user", "127.0.0.1", 22, {"/keys/id one"}}; };
  const LaunchReport report = launchedFrontend(f, request, build);
  EXPECT_EQ(report.args, (Texts{"larkLight", "--os=linux", "--host=127.0.0.1", "--user=dev user", "--port=22",
                                "--path=/work/my project", "--identity-file=/keys/id one", "vdws:s-1"}));
  EXPECT_TRUE(std::holds_alternative<states::Finished>(f.attempt->state().Get()));
  EXPECT_EQ(
      f.agent.bodies("/tools/launch"),
      Texts{
          R"({"channelId":"c","toolId":"IU","projectPath":"/work/my project","launchArguments":["serverMode","larkLightHost"],"runAs":null})"});
  const auto info = f.lines(Level::INFO);
  EXPECT_EQ(std::count_if(info.begin(), info.end(),
                          [](const std::string& l) {
                            return l.rfind("Launching Lark Light frontend, args: ", 0) == 0;
                          }),
            1);
  const auto at = [&](const std::string& prefix) {
    return std::find_if(info.begin(), info.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           info.begin();
  };
  EXPECT_LT(at("Launching Lark Light frontend, args: "), at("Installing IU build " + build));
}

TEST(FrontendAttemptTest, TheOrdinaryFrontendStartsAfterTheFinishedState) {
  const std::string build = "241.5";
  const auto request = deployment(build, "ForceSkip");
  WorkflowFixture f(request);
  const LaunchReport report = launchedFrontend(f, request, build);
  EXPECT_EQ(report.args, (Texts{"thinClient", "vdws:s-1"}));
  const auto info = f.lines(Level::INFO);
  const auto at = [&](const std::string& line) {
    return std::find(info.begin(), info.end(), line) - info.begin();
  };
  EXPECT_LT(at("Backend ready for toolId: IU, buildNumber: 241.5, channelId: c"), at("Launching frontend"));
  EXPECT_TRUE(std::holds_alternative<states::Finished>(f.attempt->state().Get()));
}

TEST(FrontendAttemptTest, AConnectedSessionOfTheEnvironmentAdoptsTheDeploymentAndTakesFocus) {
  const auto request = deployment("241.5", "ForceSkip");
  WorkflowFixture f(request);
  f.ports.clientCount = [] { return 0; };
  std::vector<std::string> calls;
  f.ports.findWithConnectedClient = [&](std::string channel) -> Task<std::optional<ConnectedSession>> {
    calls.push_back("find " + channel);
    ConnectedSession peer;
    peer.id = "s-2";
    peer.adoptDeployment = [&](server::deploy::ResolvedDeployment adopted) -> Task<bool> {
      calls.push_back("adopt " + adopted.request.toolId);
      co_return true;
    };
    peer.requestClientFocus = [&]() -> Task<void> {
      calls.push_back("focus");
      co_return;
    };
    co_return peer;
  };
  scriptInstall(f.agent, "241.5");
  f.run([&](PrepareAndLaunchIdeWorkflow& w) { return w.runWithClient(f.client, request); });
  EXPECT_EQ(calls, (Texts{"find c", "adopt IU", "focus"}));
  EXPECT_TRUE(f.logged(Level::INFO, "Session s-2 adopted the deployment of s-1"));
  EXPECT_FALSE(f.logged(Level::INFO, "Launching frontend"));
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
