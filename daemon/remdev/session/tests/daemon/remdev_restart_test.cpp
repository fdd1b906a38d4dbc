// A remote-development session across a restart of the built daemon: the first run starts a deployment
// over the loopback sshd, which fails on the refused key and is stored as "failed"; the daemon shuts down
// with 88; the second run of the same data directory restores the session under its id, in the state its
// stored word names (with the stored error), before it serves, and accepts a retry of it. A deployment
// still under way at the shutdown (its host never answers) comes back as created and resumes when its
// first controller connects.

#include "daemon/core/startup/tests/daemon_socket.h"

#include <regex>

namespace app::daemon::testing {
namespace {

using nlohmann::json;
using app::daemon::openssh::testing::LoopbackSshd;
using app::daemon::openssh::testing::SilentListener;

// The first message of type `type` on a socket; a socket that ends first fails.
json firstOfType(DaemonWebSocket& socket, const std::string& type) {
  while (true) {
    const std::optional<json> message = socket.read();
    if (!message) throw std::runtime_error("closed before '" + type + "'");
    if (message->value("type", "") == type) return *message;
  }
}

class DaemonRun {
 public:
  DaemonRun(const TempHome& home, const std::string& tag) : home_(home), process_(home, home.environment(), tag) {
    serving_ = eventually([&] { return curl(socket(), "GET", "/status").status == 200; }, std::chrono::seconds(60));
  }
  bool serving() const { return serving_; }
  fs::path socket() const { return home_.expectedSocket(); }
  std::string log() const { return readFile(logFileOf(home_, process_.pid())); }
  std::string standardError() const { return process_.standardError(); }
  json post(const std::string& path, const json& body) {
    const auto answer = curl(socket(), "POST", path, body.dump());
    EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }
  std::optional<int> shutDown() {
    EXPECT_EQ(curl(socket(), "POST", "/internal/shutdown", R"({"reason":"update","requesterProcessToken":null})").status, 200);
    return process_.waitForExit();
  }

 private:
  const TempHome& home_;
  DaemonProcess process_;
  bool serving_ = false;
};

TEST(RemDevRestart, AStoredSessionComesBackUnderItsIdInItsStoredStateAfterARestart) {
  SKIP_AS_ROOT();
  LoopbackSshd sshd;
  TempHome home;
  home.installAskpass(ASKPASS_BINARY);

  std::string id;
  json failedBefore;
  {
    DaemonRun first(home, "first");
    ASSERT_TRUE(first.serving()) << first.standardError() << first.log();
    const std::string handle = first.post("/ssh/connect", refusedKeyConnectRequest(sshd)).value("connectionHandle", "");
    ASSERT_FALSE(handle.empty());
    const json started = first.post("/remDev/startDeployment", {{"toolId", "IU"}, {"buildNumber", "263.1"},
                                                                {"target", {{"type", "ssh"}, {"connectionHandle", handle}}}});
    ASSERT_EQ(started.value("type", ""), "success") << started;
    id = started.value("deploymentId", "");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    DaemonWebSocket events(first.socket(), "/rem-dev/deployment/" + id + "/status-events");
    failedBefore = firstOfType(events, "failed");
    EXPECT_EQ(first.shutDown(), 88) << first.log();
    EXPECT_NE(first.log().find("[" + id + "] Session created"), std::string::npos);
  }

  DaemonRun second(home, "second");
  ASSERT_TRUE(second.serving()) << second.standardError() << second.log();
  // Restored before the daemon served: the first event is the stored failure, not "idle".
  EXPECT_TRUE(eventually([&] { return second.log().find("[" + id + "] Restoring session") != std::string::npos; })) << second.log();
  DaemonWebSocket events(second.socket(), "/rem-dev/deployment/" + id + "/status-events");
  EXPECT_EQ(events.read(), std::optional<json>(failedBefore));
  EXPECT_EQ(second.post("/remDev/retryDeployment", {{"deploymentId", id}}), json({{"type", "accepted"}}));
  EXPECT_TRUE(eventually([&] { return second.log().find("[" + id + "] Retry requested") != std::string::npos; })) << second.log();
  EXPECT_EQ(second.shutDown(), 88) << second.log();
}

TEST(RemDevRestart, ADeploymentUnderWayAtTheShutdownResumesWhenItsFirstControllerConnects) {
  SKIP_AS_ROOT();
  LoopbackSshd sshd;
  SilentListener silent;  // accepts and never sends a banner: the deployment stays under way
  TempHome home;
  home.installAskpass(ASKPASS_BINARY);

  std::string id;
  {
    DaemonRun first(home, "first");
    ASSERT_TRUE(first.serving()) << first.standardError() << first.log();
    json request = refusedKeyConnectRequest(sshd);
    request["connectionInfo"]["port"] = silent.port();
    const std::string handle = first.post("/ssh/connect", request).value("connectionHandle", "");
    ASSERT_FALSE(handle.empty());
    const json started = first.post("/remDev/startDeployment", {{"toolId", "IU"}, {"buildNumber", "263.1"},
                                                                {"target", {{"type", "ssh"}, {"connectionHandle", handle}}}});
    ASSERT_EQ(started.value("type", ""), "success") << started;
    id = started.value("deploymentId", "");
    DaemonWebSocket events(first.socket(), "/rem-dev/deployment/" + id + "/status-events");
    firstOfType(events, "preparing");
    EXPECT_EQ(first.shutDown(), 88) << first.log();
  }

  DaemonRun second(home, "second");
  ASSERT_TRUE(second.serving()) << second.standardError() << second.log();
  EXPECT_TRUE(eventually([&] { return second.log().find("[" + id + "] Restoring session") != std::string::npos; })) << second.log();
  const std::string resumed = "[" + id + "] First connection to a restored session; resuming the deployment";
  EXPECT_EQ(second.log().find(resumed), std::string::npos) << "nothing runs before a client or controller comes";
  DaemonWebSocket control(second.socket(), "/rem-dev/deployment/" + id + "/control?receiveSshPrompts=false");
  EXPECT_TRUE(eventually([&] { return second.log().find(resumed) != std::string::npos; })) << second.log();
  EXPECT_EQ(second.shutDown(), 88) << second.log();
}

}  // namespace
}  // namespace app::daemon::testing
