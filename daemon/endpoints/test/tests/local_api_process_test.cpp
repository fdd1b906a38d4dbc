// The system, internal, test, /larkspur and /workspaces areas of the built daemon, driven over its Unix
// socket as the test user: curl for REST, a Beast WebSocket client for the sockets. Each road that the
// routes feed is followed through the running daemon: an IDE stand-in that reported its process gets
// the velmora:// link handed to the daemon, and an open method starts the tool it recorded.

#include "daemon/core/startup/tests/daemon_process.h"
#include "daemon/endpoints/runtime/tests/ws_peer.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace app::daemon::testing {
namespace {

using endpoints_test::WsPeer;
using nlohmann::ordered_json;

// The daemon of one test, serving.
struct Running {
  explicit Running(std::map<std::string, std::string> extra = {}) : daemon(home, with(std::move(extra))) {
    const bool up = eventually([&] { return curl(socket(), "GET", "/status").status == 200; });
    EXPECT_TRUE(up) << daemon.standardError();
  }
  std::map<std::string, std::string> with(std::map<std::string, std::string> extra) const {
    auto environment = home.environment();
    for (auto& [name, value] : extra) environment[name] = value;
    return environment;
  }
  fs::path socket() const { return home.expectedSocket(); }
  CurlAnswer call(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt) const {
    return curl(socket(), method, path, body);
  }
  std::string log() const { return readFile(logFileOf(home, daemon.pid())); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  TempHome home;
  DaemonProcess daemon;
};

// curl with its content type.
std::pair<std::string, std::string> bodyAndType(const fs::path& socket, const std::string& path, const std::string& body) {
  const std::string command = "curl -s --max-time 10 --unix-socket '" + socket.string() +
                              "' -H 'Content-Type: application/json' --data-raw '" + body + "' -w '\\n%{content_type}' 'http://localhost" +
                              path + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1024];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  const auto newline = output.rfind('\n');
  if (newline == std::string::npos) return {output, ""};
  return {output.substr(0, newline), output.substr(newline + 1)};
}

TEST(LocalApiProcess, SystemAndTestRoutes) {
  SKIP_AS_ROOT();
  Running d(std::map<std::string, std::string>{{"VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT", "true"}});
  EXPECT_EQ(d.call("GET", "/system/logger/levels").body, R"({"levels":{"ROOT":"INFO"}})");

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string inBody;
  };
  const std::vector<Case> cases = {
      {"GET", "/test/hello", std::nullopt, 200, "Hello, World"},
      {"GET", "/test/hello?greetingName=Ann", std::nullopt, 200, "Hello, Ann"},
      {"GET", "/test/exceptions?exceptionClass=IllegalStateException&message=boom", std::nullopt, 500, "boom"},
      {"GET", "/test/exceptions?exceptionClass=IllegalArgumentException&message=bad", std::nullopt, 400, "bad"},
      {"GET", "/test/exceptions?exceptionClass=illegalstateexception", std::nullopt, 400,
       "Unknown exception class: illegalstateexception"},
      {"GET", "/test/exceptions", std::nullopt, 400, "Parameter 'exceptionClass' is required"},
      {"POST", "/test/log", R"({"loggerName":"probe","level":"info","message":"not logged"})", 500, "Unknown log level"},
      {"POST", "/test/log", R"({"loggerName":"probe","level":"WARN","message":"logged at warn"})", 200, ""},
      {"POST", "/test/log", R"({"loggerName":"probe","level":null,"message":"x"})", 400, ""},
      {"GET", "/test/app/discovered", std::nullopt, 200, R"({"installDirectory":null})"},
      {"GET", "/test/ssh/command-record?connectionHandle=h&processId=p", std::nullopt, 200, R"({"pid":null})"},
      {"GET", "/test/ssh/command-record?processId=p", std::nullopt, 400, "Parameter 'connectionHandle' is required"},
      {"POST", "/test/cancel-await", std::nullopt, 200, ""},
      {"POST", "/app/discover", R"({"installDirectory":"/opt/manager"})", 400, ""},
      {"POST", "/app/discover", R"({"pid":4242,"installDirectory":"/opt/manager"})", 200, ""},
      {"GET", "/test/app/discovered", std::nullopt, 200, R"({"installDirectory":"/opt/manager"})"},
  };
  for (const auto& c : cases) {
    const auto answer = d.call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.body;
    if (c.inBody.empty() && c.status == 200) {
      EXPECT_EQ(answer.body, "") << c.path;
    }
    EXPECT_NE(answer.body.find(c.inBody), std::string::npos) << c.path << ": " << answer.body;
  }
  EXPECT_TRUE(d.logged("logged at warn"));
  EXPECT_FALSE(d.logged("not logged"));
  EXPECT_TRUE(d.logged("/app/discover VelmoraAppDiscoveryRequest(pid=4242, installDirectory=/opt/manager)"));

  // The askpass answer is the whole plain-text body, a trailing blank included, and never logged.
  const auto [answer, type] = bodyAndType(d.socket(), "/internal/sshAskpass", R"({"sessionId":"s1","prompt":"Password for secret-7 : "})");
  EXPECT_EQ(answer, "Password for secret-7 : ");
  EXPECT_EQ(type, "text/plain; charset=UTF-8");
  EXPECT_FALSE(d.logged("secret-7"));

  // A held request ends with 409 when another one cancels it. A cancel that comes before the held
  // request has stored its wait finds nothing, so the cancel is repeated until the held one has ended.
  std::atomic<int> heldStatus{0};
  std::thread held([&] { heldStatus = d.call("POST", "/test/await-cancellation").status; });
  ASSERT_TRUE(eventually([&] {
    d.call("POST", "/test/cancel-await");
    return heldStatus.load() != 0;
  }));
  held.join();
  EXPECT_EQ(heldStatus.load(), 409);
}

TEST(LocalApiProcess, TestSocketsEchoAndDie) {
  SKIP_AS_ROOT();
  Running d;
  {
    WsPeer echo(d.socket(), "/system/echo");
    echo.sendText(R"({"type":"request","message":"ping"})");
    echo.sendText(R"({"type":"response","message":"pong"})");
    EXPECT_EQ(echo.read(), R"({"type":"request","message":"ping"})");
    EXPECT_EQ(echo.read(), R"({"type":"response","message":"pong"})");
    echo.sendText(R"({"type":"hello","message":"x"})");
    EXPECT_EQ(echo.read(), std::nullopt);
    EXPECT_EQ(echo.closeReason().code, 1011);
  }
  {
    WsPeer path(d.socket(), "/test/echo-path/abc");
    EXPECT_EQ(path.readAll(), std::vector<std::string>{R"({"status":"abc","type":"status"})"});
  }
  WsPeer status(d.socket(), "/test/status");
  const auto connected = ordered_json::parse(*status.read());
  EXPECT_EQ(connected.at("type"), "connected");
  EXPECT_EQ(connected.at("pid"), d.daemon.pid());
  status.sendText(R"({"type":"connected","clientId":"c1"})");
  EXPECT_EQ(status.read(), R"({"status":"client connected: c1","type":"status"})");
  status.sendText(R"({"type":"status","status":"DIE"})");
  EXPECT_EQ(status.read(), R"({"status":"acknowledged: DIE","type":"status"})");
  status.sendText(R"({"type":"status","status":"die"})");
  EXPECT_EQ(status.read(), std::nullopt);
  EXPECT_EQ(d.daemon.waitForExit(), 154);  // 666 in the low eight bits
  EXPECT_TRUE(d.logged("Complying with the request to die"));
}

TEST(LocalApiProcess, ASecondShutdownIsAnsweredAndTheFirstReasonWins) {
  SKIP_AS_ROOT();
  Running d;
  EXPECT_EQ(d.call("POST", "/internal/shutdown", R"({"reason":"update","requesterProcessToken":null})").status, 200);
  const auto second = d.call("POST", "/internal/shutdown", R"({"reason":"later"})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "");
  ASSERT_EQ(d.daemon.waitForExit(), 88);
  EXPECT_TRUE(d.logged("Shutdown requested: reason='later', requesterProcessToken=null"));
  EXPECT_TRUE(d.logged("Bye (update)"));
}

// An IDE stand-in reports its installation and process and opens its sink; a link handed to the
// daemon reaches it. A second sink of the pid is refused, the first keeps working.
TEST(LocalApiProcess, ALinkReachesTheReportedIdeOverItsSink) {
  SKIP_AS_ROOT();
  Running d;
  const fs::path ide = d.home.root() / "ide";
  writeFile(ide / "product-info.json", R"({"name":"Larkspur","version":"2024.1","buildNumber":"LK-241.1","productCode":"LK",)"
                                       R"("launch":[{"launcherPath":"bin/lk.sh"}]})");
  const std::string pid = std::to_string(::getpid());  // a live process, as the registry's watcher wants
  const auto discovered = d.call("POST", "/larkspur/discover",
                                 R"({"pid":)" + pid + R"(,"installDirectory":")" + ide.string() + R"(","appMode":"monolith"})");
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  const auto running = ordered_json::parse(d.call("GET", "/larkspur/runningIdes").body);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.at(0).at("pid").get<int64_t>(), ::getpid());

  WsPeer sink(d.socket(), "/system/events/handleUri/" + pid);
  ASSERT_TRUE(eventually([&] { return d.logged("Registering URL handler sink for process " + pid); }));
  {
    WsPeer twice(d.socket(), "/system/events/handleUri/" + pid);
    EXPECT_EQ(twice.read(), std::nullopt);
    EXPECT_EQ(twice.closeReason().code, 1011);
  }
  {
    WsPeer notANumber(d.socket(), "/system/events/handleUri/abc");
    EXPECT_EQ(notANumber.read(), std::nullopt);
    EXPECT_EQ(notANumber.closeReason().code, 1011);
  }
  EXPECT_FALSE(d.logged("sink for process abc"));
  const auto handed = d.call("POST", "/internal/handleUri", R"({"uri":"velmora://tool?project=demo"})");
  EXPECT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(sink.read(), R"({"uri":"velmora://tool?project=demo"})");
  EXPECT_TRUE(d.logged("Forwarding URL velmora://tool?project=demo to process " + pid));
  EXPECT_EQ(d.call("POST", "/internal/handleUri", R"({"uri":"https://example.com"})").status, 400);

  // Any signed 64-bit id is a process id: a second sink of -7 is refused because the first holds it.
  WsPeer negative(d.socket(), "/system/events/handleUri/-7");
  ASSERT_TRUE(eventually([&] { return d.logged("Registering URL handler sink for process -7"); }));
  sink.close(1000);
  ASSERT_TRUE(eventually([&] { return d.logged("Unregistering URL handler sink for process " + pid); }));
}

// The application manager reports its installation and process and opens its sink; a link of a host
// that no tool takes is forwarded to it over the sink.
TEST(LocalApiProcess, ALinkOfAnotherHostReachesTheApplicationManager) {
  SKIP_AS_ROOT();
  Running d;
  const std::string pid = std::to_string(::getpid());
  const auto discovered = d.call("POST", "/app/discover", R"({"pid":)" + pid + R"(,"installDirectory":")" + d.home.root().string() + R"("})");
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  WsPeer sink(d.socket(), "/system/events/handleUri/" + pid);
  ASSERT_TRUE(eventually([&] { return d.logged("Registering URL handler sink for process " + pid); }));
  const auto handed = d.call("POST", "/internal/handleUri", R"({"uri":"velmora://settings?page=1"})");
  EXPECT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(sink.read(), R"({"uri":"velmora://settings?page=1"})");
}

// An IDE registers its open method and a workspace; opening it over the WebSocket starts the tool
// with the root as its one argument, and the live list shows the opening's time.
TEST(LocalApiProcess, AnOpenMethodStartsTheRecordedTool) {
  SKIP_AS_ROOT();
  Running d;
  const fs::path tool = d.home.root() / "tool.sh";
  const fs::path argv = d.home.root() / "argv.txt";
  writeFile(tool, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + argv.string() + ".tmp'\nmv '" + argv.string() + ".tmp' '" +
                      argv.string() + "'\n");
  ::chmod(tool.c_str(), 0700);
  const auto method = d.call("POST", "/larkspur/open-methods", R"({"toolPath":")" + tool.string() + R"(","toolName":"Tool","productCode":"LK"})");
  ASSERT_EQ(method.status, 200) << method.body;
  EXPECT_EQ(d.call("POST", "/larkspur/open-methods", R"({"toolPath":"tool.sh","toolName":"Tool","productCode":"LK"})").status, 400);
  const auto batch = d.call("POST", "/larkspur/workspaces/batch", R"({"workspaces":[{"path":"/srv/project one","title":"one","productCodes":["LK"]}]})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const std::string id = ordered_json::parse(batch.body).at("ids").at(0);

  WsPeer live(d.socket(), "/workspaces");
  EXPECT_TRUE(ordered_json::parse(*live.read()).at(0).at("lastModified").is_null());
  {
    WsPeer open(d.socket(), "/workspaces/" + id + "/open");
    EXPECT_EQ(open.readAll(), std::vector<std::string>{R"({"type":"success"})"});
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(argv); }));
  EXPECT_EQ(readFile(argv), "/srv/project one\n");
  EXPECT_FALSE(ordered_json::parse(*live.read()).at(0).at("lastModified").is_null());
  // The workspace routes are installed twice and answer once.
  const auto listed = d.call("GET", "/workspaces");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(ordered_json::parse(listed.body).size(), 1u);
  const auto lines = d.log();
  size_t count = 0;
  for (size_t at = lines.find("GET /workspaces\n"); at != std::string::npos; at = lines.find("GET /workspaces\n", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace app::daemon::testing
