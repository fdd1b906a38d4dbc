// The /remDev and /rem-dev areas through a running daemon on its Unix socket, with the loopback sshd:
// every start answers by its family at once (unknown target kinds, handles and workspaces included),
// retries answer "not_found" and "accepted", a started deployment's status streams (by id and by
// handle and tool) follow it from "idle" to "failed" when the host refuses the key, a controller
// attaches with its flag, the prepared environment answers the refusal as its failure, and route
// failures close the socket or end it with one "error".

#include "daemon/core/startup/tests/daemon_socket.h"

#include <regex>
#include <set>

namespace app::daemon::testing {
namespace {

using nlohmann::json;
using app::daemon::openssh::testing::LoopbackSshd;

class RemDevArea : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_AS_ROOT();
    home_.installAskpass(ASKPASS_BINARY);
    daemon_ = std::make_unique<DaemonProcess>(home_, home_.environment(), "daemon");
    ASSERT_TRUE(eventually([&] { return curl(socket(), "GET", "/status").status == 200; }))
        << daemon_->standardError() << daemonLog();
  }
  void TearDown() override {
    if (!daemon_) return;
    curl(socket(), "POST", "/internal/shutdown", R"({"reason":"test"})");
    daemon_->waitForExit();
  }

  fs::path socket() const { return home_.expectedSocket(); }
  std::string daemonLog() const { return daemon_ ? readFile(logFileOf(home_, daemon_->pid())) : ""; }

  json post(const std::string& path, const json& body) {
    const auto answer = curl(socket(), "POST", path, body.dump());
    EXPECT_EQ(answer.status, 200) << path << " " << body << " " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }

  // A handle for the loopback sshd that offers it a key it refuses and no other way in.
  std::string refusedConnection() {
    const json answer = post("/ssh/connect", refusedKeyConnectRequest(sshd_));
    EXPECT_EQ(answer.value("type", ""), "success") << answer;
    return answer.value("connectionHandle", "");
  }

  LoopbackSshd sshd_;
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(RemDevArea, StartsAndRetriesAnswerByTheirFamiliesWithoutStartingAnything) {
  const json unknownKind = {{"type", "container"}, {"connectionHandle", "h"}};
  const json unknownHandle = {{"type", "ssh"}, {"connectionHandle", "no-such-handle"}};
  const json unknownWorkspace = {{"type", "workspace"}, {"workspaceId", "5f0c4a1e-8a39-4c55-9d5e-3a2b1c0d9e8f"}};
  const json notAWorkspaceId = {{"type", "workspace"}, {"workspaceId", "not-a-uuid"}};
  const json unclassified = {{"type", "error"}, {"failure", {{"code", "unclassified"}, {"message", "Unknown deployment target"}}}};
  const json connectionNotFound = {{"type", "error"}, {"failure", {{"code", "connection_not_found"}, {"connectionHandle", "no-such-handle"}}}};
  const json workspaceNotFound = {{"type", "error"}, {"failure", {{"code", "workspace_not_found"}}}};
  const auto plain = [](json target) { return json{{"toolId", "IU"}, {"buildNumber", "263.1"}, {"target", std::move(target)}}; };
  const auto archive = [](json target) { return json{{"toolId", "IU"}, {"backendArchivePath", "/tmp/b.tar.gz"}, {"target", std::move(target)}}; };
  const auto installed = [](json target) {
    return json{{"toolId", "IU"}, {"buildNumber", "263.1"}, {"installedChannelId", "ch"}, {"target", std::move(target)}};
  };
  struct Case {
    std::string path;
    json body;
    json answer;
  };
  const std::vector<Case> table = {
      {"/remDev/startDeployment", plain(unknownKind), unclassified},
      {"/remDev/startDeploymentFromArchive", archive(unknownKind), unclassified},
      {"/remDev/startDeploymentWithInstalledBackend", installed(unknownKind), unclassified},
      {"/remDev/startDeployment", plain(unknownHandle), connectionNotFound},
      {"/remDev/startDeploymentFromArchive", archive(unknownHandle), connectionNotFound},
      {"/remDev/startDeploymentWithInstalledBackend", installed(unknownHandle), connectionNotFound},
      {"/remDev/startDeployment", plain(unknownWorkspace), workspaceNotFound},
      {"/remDev/startDeployment", plain(notAWorkspaceId), workspaceNotFound},
      {"/remDev/retryDeployment", {{"deploymentId", "0123456789abcdef0123456789abcdef"}}, {{"type", "not_found"}}},
  };
  for (const auto& c : table) EXPECT_EQ(post(c.path, c.body), c.answer) << c.path << " " << c.body;

  // Bodies that cannot be read are the runtime's to refuse.
  EXPECT_EQ(curl(socket(), "POST", "/remDev/startDeployment", "not json").status, 400);
  EXPECT_EQ(curl(socket(), "POST", "/remDev/startDeployment", R"({"toolId":"IU","buildNumber":"263.1"})").status, 400);
  EXPECT_EQ(curl(socket(), "POST", "/remDev/retryDeployment", "{}").status, 400);

  // None of them made a session: a fresh open-projects stream has nothing to show.
  DaemonWebSocket projects(socket(), "/rem-dev/open-projects");
  EXPECT_EQ(projects.read(), json::array());
}

TEST_F(RemDevArea, AStartAnswersAtOnceAndItsStatusStreamsFollowItToTheRefusal) {
  const std::string handle = refusedConnection();
  ASSERT_FALSE(handle.empty());
  // Opened before the start: both streams show "idle" until a session exists.
  DaemonWebSocket byHandle(socket(), "/rem-dev/deployment-status/" + handle + "/IU");
  EXPECT_EQ(byHandle.read().value_or(json()).value("type", ""), "idle");
  DaemonWebSocket agentStage(socket(), "/rem-dev/agent-deployment-status/" + handle);
  EXPECT_EQ(agentStage.read(), json({{"type", "idle"}}));

  const json started = post("/remDev/startDeployment", {{"toolId", "IU"}, {"buildNumber", "263.1"},
                                                        {"target", {{"type", "ssh"}, {"connectionHandle", handle}}}});
  ASSERT_EQ(started.value("type", ""), "success") << started;
  const std::string id = started.value("deploymentId", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(started["connectionHandle"], handle);
  EXPECT_EQ(started["environment"], json({{"hostName", "127.0.0.1"}, {"userName", LoopbackSshd::currentUser()}, {"port", sshd_.port()}}));

  // The streams send the latest state (one in between may be skipped), so each is read up to "failed".
  const std::set<std::string> states = {"idle", "preparing", "failed"};
  DaemonWebSocket byId(socket(), "/rem-dev/deployment/" + id + "/status-events");
  for (auto* stream : {&byId, &byHandle}) {
    const auto tags = stream->tagsUntil("failed");
    for (const auto& tag : tags) EXPECT_TRUE(states.count(tag)) << tag;
  }
  // The agent's stage went through its deployment to the failure.
  const auto stages = agentStage.tagsUntil("failed");
  EXPECT_EQ(stages.back(), "failed");
  const auto deployments = [&] {
    const std::string log = daemonLog();
    size_t count = 0;
    for (auto at = log.find("Deploying agent to 127.0.0.1"); at != std::string::npos; at = log.find("Deploying agent to 127.0.0.1", at + 1)) ++count;
    return count;
  };
  const size_t before = deployments();
  EXPECT_GE(before, 1u) << daemonLog();

  // A retry is accepted and deploys the agent again.
  EXPECT_EQ(post("/remDev/retryDeployment", {{"deploymentId", id}}), json({{"type", "accepted"}}));
  EXPECT_TRUE(eventually([&] { return deployments() > before; })) << daemonLog();
  EXPECT_NE(daemonLog().find("[" + id + "] Retry requested"), std::string::npos);

  // A controller's flag is read without regard to case.
  {
    DaemonWebSocket control(socket(), "/rem-dev/deployment/" + id + "/control?receiveSshPrompts=TRUE");
    EXPECT_TRUE(eventually([&] { return daemonLog().find("[" + id + "] Controller connected, receivePrompts = true") != std::string::npos; }))
        << daemonLog();
  }

  // The same refusal on the REST routes: the deployment's own failure, and the listing's message.
  const json prepared = post("/remDev/prepareEnvironment", {{"connectionHandle", handle}});
  EXPECT_EQ(prepared, json({{"type", "error"}, {"failures", {{{"code", "authentication_error"}}}}})) << prepared;
  const json listed = post("/remDev/listInstalledBackends", {{"connectionHandle", handle}, {"toolId", "IU"}});
  EXPECT_EQ(listed.value("type", ""), "error") << listed;
  EXPECT_FALSE(listed.value("message", "").empty()) << listed;
  const std::string log = daemonLog();
  EXPECT_NE(log.find("Failed to deploy agent"), std::string::npos);
  EXPECT_NE(log.find("Failed to list installed backends"), std::string::npos);
}

TEST_F(RemDevArea, RouteFailuresCloseTheSocketOrEndItWithOneError) {
  // A flag that is not a boolean closes the control socket before any event.
  DaemonWebSocket control(socket(), "/rem-dev/deployment/0123456789abcdef0123456789abcdef/control?receiveSshPrompts=yes");
  EXPECT_EQ(control.read(), std::nullopt);
  EXPECT_EQ(control.closeCode(), 1011);
  EXPECT_NE(control.closeReason().find("Parameter 'receiveSshPrompts' must be a boolean, but was 'yes'"), std::string::npos)
      << control.closeReason();

  // A prepare-and-launch run that does not begin with a start request gets one error.
  DaemonWebSocket launch(socket(), "/rem-dev/prepare-and-launch-ide");
  launch.send({{"type", "decision"}, {"decision", "update"}});
  EXPECT_EQ(launch.read(), json({{"type", "error"}, {"error", {{"message", "Invalid initial request"}, {"type", "generic"}}}}));
  EXPECT_EQ(launch.read(), std::nullopt);

  // A workspace that cannot be found: one "error", then the daemon ends the socket; the cause is logged.
  const std::string unknown = "5f0c4a1e8a394c559d5e3a2b1c0d9e8f";
  for (const std::string& workspaceId : {std::string("not-a-uuid"), unknown}) {
    DaemonWebSocket logs(socket(), "/rem-dev/collect-remote-logs-for-workspace/" + workspaceId);
    EXPECT_EQ(logs.read(), json({{"type", "error"}})) << workspaceId;
    EXPECT_EQ(logs.read(), std::nullopt) << workspaceId;
  }
  ASSERT_TRUE(eventually([&] { return daemonLog().find("Can't find workspace " + unknown) != std::string::npos; })) << daemonLog();
  EXPECT_NE(daemonLog().find("Failed to collect remote logs"), std::string::npos);

  // A deployment id without a session: "idle", and the socket stays open.
  DaemonWebSocket status(socket(), "/rem-dev/deployment/0123456789abcdef0123456789abcdef/status-events");
  EXPECT_EQ(status.read().value_or(json()).value("type", ""), "idle");
}

}  // namespace
}  // namespace app::daemon::testing
