// Whole deployments through the built daemon, as the unprivileged test user: the daemon deploys the
// tool agent over the loopback sshd with its real deploy script, which fetches a stand-in agent from a
// fake vendor host and starts it; the stand-in's endpoints are a scripted loopback agent of this test,
// reached through the SSH process's SOCKS forwarding. The frontend is a local installation whose
// launcher records its arguments; the test then connects as that frontend would. Covered: a start that
// asks its controller and ends "finished" with the frontend started and the join link on the client
// connection, an archive that is uploaded, installed and awaited until ready, a stop request of a
// controller while an install runs, and an install under way at a restart that is rejoined on its channel.

#include "daemon/core/startup/tests/daemon_socket.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/deploy/tests/fake_vendor_host.h"

#include <pwd.h>

#include <condition_variable>
#include <deque>
#include <regex>
#include <set>

namespace app::daemon::testing {
namespace {

using nlohmann::json;
using app::daemon::agent::deploy::testing::FakeVendorHost;
using app::daemon::endpoints::remDev::server::DaemonAgentClientProvider;
using app::daemon::openssh::testing::LoopbackSshd;
using app::daemon::openssh::testing::SshdOptions;
using Texts = std::vector<std::string>;

const std::string kRequested = "263.2";

// The agent program that the deploy script installs and starts on the host: it passes its self-check
// when its runtime's java exists, then prints the result line naming this test's loopback agent and stays.
const char* kStandInAgent = R"SH(#!/bin/sh
case "$*" in
  *self-check*) [ -x "$SATCHEL_JAVA_HOME/bin/java" ] && exit 0; exit 1 ;;
esac
echo '~RESULT: {"rpcListenOn":{"type":"tcp","address":"127.0.0.1","port":'"$STANDIN_PORT"'},"restListenOn":{"type":"tcp","address":"127.0.0.1","port":'"$STANDIN_PORT"'},"authToken":"standin-token"}'
exec tail -f /dev/null </dev/null >/dev/null 2>&1
)SH";

// The agent's side of the deployment, scripted per case: REST answers by path (each repeats), and for
// each stream its frames, optionally after a request to another path has been seen (a gate), then
// either its end or, when held, the wait until the client leaves. The system connection welcomes the
// pinned build; any other stream stays open without frames.
class ScriptedAgent {
 public:
  struct Stream {
    Texts frames;
    bool held = false;
    std::string gate;  // the later frames wait until a request for this path was seen (or open() named it)
    Texts later;
  };

  ScriptedAgent()
      : agent_([this](const fake_agent::Seen& seen) { return answer(seen); },
               [this](fake_agent::WebSocket& ws, const fake_agent::Seen& seen) { serve(ws, seen); }) {}
  ~ScriptedAgent() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }

  // The next answers to a REST path, in order; the last one repeats.
  void rest(const std::string& target, Texts bodies) {
    std::lock_guard lock(mutex_);
    rest_[target] = std::deque<std::string>(bodies.begin(), bodies.end());
  }
  void stream(const std::string& target, Stream stream) {
    std::lock_guard lock(mutex_);
    streams_[target] = std::move(stream);
  }
  // Lets the frames of a stream gated on `path` go.
  void open(const std::string& path) {
    std::lock_guard lock(mutex_);
    opened_.insert(path);
    changed_.notify_all();
  }
  Texts bodies(const std::string& target) {
    Texts out;
    for (const auto& seen : agent_.seen()) {
      if (seen.target == target) out.push_back(seen.body);
    }
    return out;
  }
  bool asked(const std::string& target) { return !bodies(target).empty(); }
  uint16_t port() const { return agent_.port(); }

 private:
  fake_agent::Answer answer(const fake_agent::Seen& seen) {
    std::lock_guard lock(mutex_);
    opened_.insert(seen.target);
    changed_.notify_all();
    const auto found = rest_.find(seen.target);
    if (found == rest_.end()) return fake_agent::Answer{404, R"({"message":"no script for )" + seen.target + R"("})"};
    auto& queue = found->second;
    fake_agent::Answer answer{200, queue.front()};
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }
  void serve(fake_agent::WebSocket& ws, const fake_agent::Seen& seen) {
    if (seen.target == "/system/connection") {
      fake_agent::Write(ws, fake_agent::Welcome(DaemonAgentClientProvider::kAgentBuild));
      return untilClosed(ws);
    }
    Stream script;
    bool scripted = false;
    {
      std::lock_guard lock(mutex_);
      const auto found = streams_.find(seen.target);
      scripted = found != streams_.end();
      if (scripted) script = found->second;
    }
    if (!scripted) return untilClosed(ws);
    for (const auto& frame : script.frames) fake_agent::Write(ws, frame);
    if (!script.gate.empty()) {
      std::unique_lock lock(mutex_);
      // Bounded so that a gate that never opens ends the stream instead of hanging the test's process.
      changed_.wait_for(lock, std::chrono::seconds(120), [&] { return ending_ || opened_.count(script.gate) > 0; });
      if (ending_) return;
    }
    for (const auto& frame : script.later) fake_agent::Write(ws, frame);
    if (script.held) return untilClosed(ws);
    boost::system::error_code ignored;
    ws.close(boost::beast::websocket::close_code::normal, ignored);
    boost::beast::flat_buffer rest;
    ws.read(rest, ignored);  // until the client's close answer
  }
  static void untilClosed(fake_agent::WebSocket& ws) {
    while (true) fake_agent::Read(ws);  // ends by the exception of the closed socket
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::set<std::string> opened_;
  std::map<std::string, std::deque<std::string>> rest_;
  std::map<std::string, Stream> streams_;
  fake_agent::FakeAgent agent_;
};

ScriptedAgent::Stream ending(Texts frames) { return {std::move(frames), false, "", {}}; }
ScriptedAgent::Stream held(Texts frames) { return {std::move(frames), true, "", {}}; }

json tool(const std::string& channel, const std::string& build, bool running) {
  return {{"channelId", channel}, {"toolId", "IU"}, {"buildNumber", build}, {"isRunning", running},
          {"toolName", "Velmora IDE"}, {"versionName", "2026.1"}};
}
std::string tools(const std::vector<json>& list) { return json({{"tools", list}}).dump(); }
std::string operationState(const std::string& channel, const std::string& build, const std::string& state) {
  return json({{"type", "state"}, {"channelId", channel}, {"toolId", "IU"}, {"version", nullptr}, {"buildNumber", build},
               {"state", {{"type", state}}}, {"progress", 0.5}})
      .dump();
}
std::string operationFinished(const std::string& channel, const std::string& build) {
  return json({{"type", "finished"}, {"channelId", channel}, {"toolId", "IU"}, {"version", nullptr}, {"buildNumber", build}}).dump();
}
const std::string kBackendLink = "tcp://127.0.0.1:5990#jt=4f1e9a&p=IU&fp=AB12";
std::string runningWithLink() { return json({{"type", "running"}, {"link", kBackendLink}, {"openProjects", json::array()}}).dump(); }

// The first message of type `type`; every message before it must have one of the types `before`.
json firstOfType(DaemonWebSocket& socket, const std::string& type, const std::set<std::string>& before) {
  while (true) {
    const std::optional<json> message = socket.read();
    if (!message) throw std::runtime_error("closed before '" + type + "'");
    const std::string tag = message->value("type", "?");
    if (tag == type) return *message;
    EXPECT_TRUE(before.count(tag)) << "'" << tag << "' before '" << type << "': " << message->dump();
  }
}

class FullDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_AS_ROOT();
    home_.installAskpass(ASKPASS_BINARY);
    prepareHost();
    prepareFrontend();
    ASSERT_NO_FATAL_FAILURE(startDaemon("daemon"));
    agent_.rest("/status", {R"({"status":"ok","os":"Linux"})"});
    agent_.rest("/updateSettings", {""});
    agent_.stream("/system/wait-for-idle/IU", ending({}));
  }
  void TearDown() override {
    if (!daemon_) return;
    curl(socket(), "POST", "/internal/shutdown", R"({"reason":"test"})");
    daemon_->waitForExit();
  }

  void startDaemon(const std::string& tag) {
    auto environment = home_.environment();
    environment["SSL_CERT_FILE"] = (work() / "ca.pem").string();
    environment["VELMORA_DAEMON_SATCHEL_DOWNLOAD_HOST"] = vendor_.base();
    environment["VELMORA_DAEMON_LOCAL_FRONTEND_PATH"] = frontend().string();
    daemon_ = std::make_unique<DaemonProcess>(home_, environment, tag);
    ASSERT_TRUE(eventually([&] { return curl(socket(), "GET", "/status").status == 200; }, 60s)) << daemon_->standardError() << daemonLog();
  }
  // Shuts the daemon down as for an update and starts it again on the same data.
  void restartDaemon() {
    EXPECT_EQ(curl(socket(), "POST", "/internal/shutdown", R"({"reason":"update","requesterProcessToken":null})").status, 200);
    EXPECT_EQ(daemon_->waitForExit(), 88) << daemonLog();
    daemon_.reset();
    ASSERT_NO_FATAL_FAILURE(startDaemon("second"));
  }

  fs::path work() const { return home_.root() / "work"; }
  // The remote user is this one, with the home of its account.
  static std::string remoteHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_dir : "";
  }
  fs::path frontend() const { return work() / "VelmoraClient"; }
  fs::path launches() const { return work() / "launched"; }
  fs::path socket() const { return home_.expectedSocket(); }
  std::string daemonLog() const { return daemon_ ? readFile(logFileOf(home_, daemon_->pid())) : ""; }

  // The vendor host serves the stand-in as the pinned agent build; the remote host's deploy settings
  // (its configuration home comes with the SSH session) point it at this test.
  void prepareHost() {
    const std::string top = std::string("satchelcli-") + DaemonAgentClientProvider::kAgentBuild;
    const fs::path files = work() / "dist";
    writeExecutable(files / top / "bin" / "satchelcli", kStandInAgent);
    writeExecutable(files / top / "jre" / "bin" / "java", "#!/bin/sh\nexit 0\n");
    const fs::path archive = work() / "agent.tar.gz";
    const std::string tar = "tar -C '" + files.string() + "' -czf '" + archive.string() + "' '" + top + "'";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    const std::string bytes = readFile(archive);
#if defined(__aarch64__)
    const std::string platform = "linux-aarch64";
#else
    const std::string platform = "linux-x64";
#endif
    const std::string path = "/satchel/agent/satchelcli-" + platform + "-" + DaemonAgentClientProvider::kAgentBuild + "-nojre.tar.gz";
    vendor_.serve(path, bytes);
    vendor_.serve(path + ".sha256", app::network::toHashString(bytes) + "\n");
    vendor_.writeAuthority(work() / "ca.pem");
    writeFile(work() / "xdg" / "Velmora" / "SatchelSshDeploy" / "env.sh",
              "cache_dir='" + (work() / "remote-cache").string() + "'\nexport CURL_CA_BUNDLE='" + (work() / "ca.pem").string() +
                  "'\nexport STANDIN_PORT='" + std::to_string(agent_.port()) + "'\n");
  }
  // An installation whose launcher writes its arguments, one a line, to the launches file at once.
  void prepareFrontend() {
    writeFile(frontend() / "product-info.json",
              json({{"name", "Velmora Client"}, {"version", "2026.1"}, {"buildNumber", kRequested}, {"productCode", "LK"},
                    {"launch", {{{"launcherPath", "bin/launcher.sh"}}}}})
                  .dump());
    writeExecutable(frontend() / "bin" / "launcher.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + launches().string() + ".tmp'\nmv '" +
                                                             launches().string() + ".tmp' '" + launches().string() + "'\n");
  }
  static void writeExecutable(const fs::path& path, const std::string& text) {
    writeFile(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  json post(const std::string& path, const json& body) {
    const auto answer = curl(socket(), "POST", path, body.dump());
    EXPECT_EQ(answer.status, 200) << path << " " << body << " " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }
  // A handle for the loopback sshd with its authorized key, the session carrying the host's settings.
  std::string connection() {
    const auto config = sshd_.writeClientConfig(
        "agent", {sshd_.knownHostsLine()},
        {"IdentitiesOnly yes", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
         "SetEnv XDG_CONFIG_HOME=" + (work() / "xdg").string()});
    const json info = {{"host", "127.0.0.1"},
                       {"environment", json::object()},
                       {"userName", LoopbackSshd::currentUser()},
                       {"port", sshd_.port()},
                       {"privateKeyPaths", {sshd_.authorizedKey().privateKey.string()}},
                       {"sshConfigPath", config.string()},
                       {"shouldUseSystemSshAgent", false},
                       {"shouldAskForPassword", false}};
    const json answer = post("/ssh/connect", {{"connectionInfo", info}, {"openSshConfig", json::object()}});
    EXPECT_EQ(answer.value("type", ""), "success") << answer;
    return answer.value("connectionHandle", "");
  }
  // Starts a deployment of IU without the light frontend over a new connection; its id.
  std::string start(const std::string& path, json request) {
    const std::string handle = connection();
    if (handle.empty()) return "";
    request["toolId"] = "IU";
    request["larkLightMode"] = "ForceSkip";
    request["target"] = {{"type", "ssh"}, {"connectionHandle", handle}};
    const json answer = post(path, request);
    EXPECT_EQ(answer.value("type", ""), "success") << answer;
    const std::string id = answer.value("deploymentId", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << answer;
    return id;
  }

  // The frontend's arguments once its launcher has written them.
  Texts launchedFrontend() {
    EXPECT_TRUE(eventually([&] { return fs::exists(launches()); }, 60s)) << daemonLog();
    std::istringstream in(readFile(launches()));
    Texts args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  // What the frontend of deployment `id` gets first on its client connection: the host, the status
  // and the join link that the backend's link becomes.
  void expectClientConnectionOf(const std::string& id) {
    DaemonWebSocket client(socket(), "/rem-dev/client-connection/" + id);
    const json host = client.read().value_or(json());
    EXPECT_EQ(host.value("type", ""), "hostEnvironmentInfo") << host;
    EXPECT_NE(host.dump().find("127.0.0.1"), std::string::npos) << host;
    EXPECT_EQ(client.read(), json({{"type", "status"}, {"event", {{"type", "no_problem"}}}}));
    const json link = client.read().value_or(json());
    EXPECT_EQ(link.value("type", ""), "joinLink") << link;
    const std::string text = link.value("link", "");
    std::smatch found;
    static const std::regex shape("tcp://127\\.0\\.0\\.1:5990#jt=4f1e9a&p=IU&fp=AB12&remoteId=127\\.0\\.0\\.1&pp=([0-9]+)");
    std::regex_match(text, found, shape);
    ASSERT_EQ(found.size(), 2u) << link;
    const int proxyPort = std::stoi(found[1].str());
    EXPECT_GT(proxyPort, 0);
    EXPECT_NE(proxyPort, agent_.port()) << "the link names the SSH forwarding's port, not the agent's";
  }

  LoopbackSshd sshd_{SshdOptions{false, {"AcceptEnv XDG_CONFIG_HOME"}}};
  ScriptedAgent agent_;
  FakeVendorHost vendor_;
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// A requested build newer than the one installed: the controller is asked (to stop or not, as the
// installed backend runs or not), the answer's action is carried out, the backend launched, and the
// frontend started for the finished deployment.
struct DecisionCase {
  std::string name;
  bool installedRuns;
  std::string scenario;
  std::string decision;
  std::string operationPath;  // the agent operation the decision starts
  std::string channel;        // the channel the backend ends on
};

void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class DecidedStart : public FullDeployment, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecidedStart, AsksItsControllerAndEndsFinishedWithTheFrontendJoined) {
  const DecisionCase& c = GetParam();
  agent_.rest("/tools", {tools({tool("old", "262.1", c.installedRuns)})});
  agent_.rest(c.operationPath, {json({{"type", "success"}, {"channelId", c.channel}}).dump()});
  agent_.stream("/system/tool-operation/" + c.channel + "/status",
                ending({operationState(c.channel, kRequested, "Downloading"), operationFinished(c.channel, kRequested)}));
  agent_.rest("/tools/launch", {json({{"type", "success"}, {"buildNumber", kRequested}}).dump()});
  agent_.stream("/system/get-tool-status/" + c.channel, held({runningWithLink()}));

  const std::string id = start("/remDev/startDeployment", {{"buildNumber", kRequested}});
  ASSERT_FALSE(id.empty());
  DaemonWebSocket events(socket(), "/rem-dev/deployment/" + id + "/status-events");
  const json question = firstOfType(events, "awaiting-decision", {"idle", "preparing"});
  EXPECT_EQ(question, json({{"type", "awaiting-decision"}, {"scenario", c.scenario}, {"ideName", "Velmora IDE"}, {"buildNumber", "262.1"}}))
      << daemonLog();

  DaemonWebSocket control(socket(), "/rem-dev/deployment/" + id + "/control?receiveSshPrompts=false");
  const json ask = control.read().value_or(json());
  EXPECT_EQ(ask.value("type", ""), "ask") << ask;
  EXPECT_EQ(ask.value("scenario", ""), c.scenario) << ask;
  const std::string askId = ask.value("askId", "");
  control.send({{"type", "decision"}, {"askId", askId}, {"decision", c.decision}});
  EXPECT_EQ(control.read(), json({{"askId", askId}, {"type", "askWithdrawn"}}));

  const json finished = firstOfType(events, "finished", {"preparing", "progress", "frontend-download"});
  EXPECT_EQ(finished.value("buildNumber", ""), kRequested) << finished;
  EXPECT_EQ(finished.value("channelId", ""), c.channel) << finished;

  const Texts operation = agent_.bodies(c.operationPath);
  ASSERT_EQ(operation.size(), 1u) << daemonLog();
  EXPECT_EQ(json::parse(operation[0]).value("buildNumber", ""), kRequested) << operation[0];
  if (c.operationPath == "/tools/update") {
    EXPECT_EQ(json::parse(operation[0]).value("channelId", ""), "old") << operation[0];
  }
  const Texts launched = agent_.bodies("/tools/launch");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(json::parse(launched[0]).value("channelId", ""), c.channel) << launched[0];
  EXPECT_EQ(json::parse(launched[0])["launchArguments"], json({"serverMode"})) << launched[0];
  EXPECT_FALSE(agent_.asked("/tools/stop")) << "neither answer stops the installed backend";

  EXPECT_EQ(launchedFrontend(), (Texts{"thinClient", "vdws:" + id}));
  expectClientConnectionOf(id);

  // The connected agent was told the daemon's error-reporting choice, which this home turns off.
  ASSERT_TRUE(eventually([&] { return agent_.asked("/updateSettings"); })) << daemonLog();
  EXPECT_EQ(json::parse(agent_.bodies("/updateSettings").front()), json({{"submitExceptionsAutomatically", false}}));
}

INSTANTIATE_TEST_SUITE_P(Decisions, DecidedStart,
                         ::testing::Values(DecisionCase{"StoppedOlderBuildUpdated", false, "update_or_install", "update", "/tools/update", "old"},
                                           DecisionCase{"RunningOlderBuildInstalledBeside", true, "stop_or_install", "install",
                                                        "/tools/install", "new"}),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

// A backend archive of this machine: uploaded to a fresh directory of the remote home, installed from
// there, launched, and awaited until its status stream reports it running before the deployment is
// finished and the frontend started.
TEST_F(FullDeployment, AnArchiveIsUploadedInstalledAndAwaitedUntilReady) {
  const fs::path archive = work() / "backend-IU.tar.gz";
  const std::string bytes = "backend archive bytes \x01\x02 of this test";
  writeFile(archive, bytes);
  agent_.rest("/tools/archive/install", {json({{"type", "success"}, {"channelId", "arc"}}).dump()});
  agent_.stream("/system/tool-operation/arc/status", ending({operationFinished("arc", "263.9")}));
  // The installed backend runs once it has been launched: the listing after the install shows it stopped.
  agent_.rest("/tools", {tools({tool("arc", "263.9", false)}), tools({tool("arc", "263.9", true)})});
  agent_.rest("/tools/launch", {json({{"type", "success"}, {"buildNumber", "263.9"}}).dump()});
  // Every status stream of the channel waits for the gate before it reports the backend running.
  agent_.stream("/system/get-tool-status/arc", {{}, true, "ready", {runningWithLink()}});

  const std::string id = start("/remDev/startDeploymentFromArchive", {{"backendArchivePath", archive.string()}});
  ASSERT_FALSE(id.empty());
  DaemonWebSocket events(socket(), "/rem-dev/deployment/" + id + "/status-events");

  // Launched, the backend is awaited: "preparing" for its build, and no frontend until it reports it runs.
  while (true) {
    const json preparing = firstOfType(events, "preparing", {"idle", "progress", "frontend-download"});
    if (preparing.value("buildNumber", "") == "263.9") break;
  }
  EXPECT_FALSE(fs::exists(launches())) << "the frontend started before the backend was ready";
  agent_.open("ready");

  const json finished = firstOfType(events, "finished", {"idle", "preparing", "progress", "frontend-download"});
  EXPECT_EQ(finished.value("buildNumber", ""), "263.9") << finished;
  EXPECT_EQ(finished.value("channelId", ""), "arc") << finished;

  const Texts installs = agent_.bodies("/tools/archive/install");
  ASSERT_EQ(installs.size(), 1u) << daemonLog();
  const json install = json::parse(installs[0]);
  EXPECT_EQ(install.value("toolId", ""), "IU") << install;
  const std::string remote = install.value("archivePath", "");
  const std::string uploads = remoteHome() + "/.rd-archive-";
  ASSERT_EQ(remote.rfind(uploads, 0), 0u) << remote;
  EXPECT_TRUE(std::regex_match(remote.substr(uploads.size()), std::regex("[0-9a-f-]{36}/backend-IU\\.tar\\.gz"))) << remote;
  EXPECT_EQ(readFile(remote), bytes) << "the uploaded file holds the archive";
  std::error_code ignored;
  fs::remove_all(fs::path(remote).parent_path(), ignored);  // the stand-in agent does not clean up
  EXPECT_EQ(json::parse(agent_.bodies("/tools/launch").at(0)).value("channelId", ""), "arc");

  EXPECT_EQ(launchedFrontend(), (Texts{"thinClient", "vdws:" + id}));
  expectClientConnectionOf(id);
}

// A controller's stop request while an install runs goes to the agent as a forced stop of its channel,
// and the install then goes on to the finished deployment.
TEST_F(FullDeployment, AStopRequestWhileAnInstallRunsStopsThatChannelAndTheInstallGoesOn) {
  agent_.rest("/tools", {tools({})});
  agent_.rest("/tools/install", {json({{"type", "success"}, {"channelId", "new"}}).dump()});
  // The install's operation reports a state, then holds its end until the stop has reached the agent.
  agent_.stream("/system/tool-operation/new/status",
                {{operationState("new", kRequested, "Installing")}, false, "/tools/stop", {operationFinished("new", kRequested)}});
  agent_.rest("/tools/stop", {R"({"type":"success"})"});
  agent_.rest("/tools/launch", {json({{"type", "success"}, {"buildNumber", kRequested}}).dump()});
  agent_.stream("/system/get-tool-status/new", held({runningWithLink()}));

  const std::string id = start("/remDev/startDeployment", {{"buildNumber", kRequested}});
  ASSERT_FALSE(id.empty());
  DaemonWebSocket events(socket(), "/rem-dev/deployment/" + id + "/status-events");
  DaemonWebSocket control(socket(), "/rem-dev/deployment/" + id + "/control?receiveSshPrompts=false");
  firstOfType(events, "progress", {"idle", "preparing"});
  control.send({{"type", "stopBackend"}, {"channelId", "other"}});

  const json finished = firstOfType(events, "finished", {"preparing", "progress", "frontend-download"});
  EXPECT_EQ(finished.value("channelId", ""), "new") << finished;
  const Texts stops = agent_.bodies("/tools/stop");
  ASSERT_EQ(stops.size(), 1u) << daemonLog();
  const json stop = json::parse(stops[0]);
  EXPECT_EQ(stop.value("channelId", ""), "other") << stop;
  EXPECT_EQ(stop.value("force", false), true) << stop;
  EXPECT_EQ(stop.value("timeoutSeconds", 0), 30) << stop;
  const std::string log = daemonLog();
  EXPECT_NE(log.find("A controller asked to stop the backend on channel other"), std::string::npos) << log;
  EXPECT_NE(log.find("Tool with channelId=other stopped"), std::string::npos) << log;
  EXPECT_EQ(launchedFrontend(), (Texts{"thinClient", "vdws:" + id}));
}

// An install still under way when the daemon shuts down: the restored deployment resumes with its
// first controller, follows the agent's operation on the recorded channel instead of starting a new
// one, and launches the backend it finds there.
TEST_F(FullDeployment, AnInstallUnderWayAtARestartIsRejoinedOnItsChannel) {
  agent_.rest("/tools", {tools({})});
  agent_.rest("/tools/install", {json({{"type", "success"}, {"channelId", "new"}}).dump()});
  agent_.stream("/system/tool-operation/new/status", {{operationState("new", kRequested, "Installing")}, false, "never", {}});
  agent_.rest("/tools/launch", {json({{"type", "success"}, {"buildNumber", kRequested}}).dump()});
  agent_.stream("/system/get-tool-status/new", held({runningWithLink()}));

  const std::string id = start("/remDev/startDeployment", {{"buildNumber", kRequested}});
  ASSERT_FALSE(id.empty());
  {
    DaemonWebSocket events(socket(), "/rem-dev/deployment/" + id + "/status-events");
    firstOfType(events, "progress", {"idle", "preparing"});
  }
  ASSERT_NO_FATAL_FAILURE(restartDaemon());

  // The operation has ended meanwhile, and the agent lists its tool on the channel.
  agent_.stream("/system/tool-operation/new/status", ending({operationFinished("new", kRequested)}));
  agent_.rest("/tools", {tools({tool("new", kRequested, false)})});
  DaemonWebSocket control(socket(), "/rem-dev/deployment/" + id + "/control?receiveSshPrompts=false");
  DaemonWebSocket events(socket(), "/rem-dev/deployment/" + id + "/status-events");
  const json finished = firstOfType(events, "finished", {"idle", "preparing", "progress", "frontend-download"});
  EXPECT_EQ(finished.value("channelId", ""), "new") << finished;

  EXPECT_EQ(agent_.bodies("/tools/install").size(), 1u) << "the rejoined install is not started again";
  EXPECT_EQ(agent_.bodies("/system/tool-operation/new/status").size(), 2u);
  EXPECT_EQ(agent_.bodies("/system/wait-for-idle/IU").size(), 1u) << "a rejoined backend needs no idle wait";
  const Texts launched = agent_.bodies("/tools/launch");
  ASSERT_EQ(launched.size(), 1u) << daemonLog();
  EXPECT_EQ(json::parse(launched[0]).value("channelId", ""), "new");
  EXPECT_NE(daemonLog().find("Resuming an interrupted attempt; following the agent operation on channel new"), std::string::npos)
      << daemonLog();
  EXPECT_EQ(launchedFrontend(), (Texts{"thinClient", "vdws:" + id}));
}

}  // namespace
}  // namespace app::daemon::testing
