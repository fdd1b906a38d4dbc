// The `hook` command, directly and through a live supervisor, against a raw TCP callback server.

#include <gtest/gtest.h>

#include "brume/session/session_socket.h"
#include "fake_callback.h"
#include "harness.h"

namespace brume::session {
namespace {

using namespace testing;

// Runs the built program as a child process, with the event as its standard input. The members
// build on one another: tmp must be declared before dir and port_file, which are paths inside it.
struct Hooks : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp / "sessions";
  std::string id = "abcdefghij23";
  FakeCallbackServer server;
  std::string port_file = tmp / "port";
  void SetUp() override { server.write_port_file(port_file); }

  // The environment is given per call, because the token and the session reach the command that
  // way; extra goes after the fixed options.
  Ran hook(const std::string& event, const std::vector<std::string>& env, std::vector<std::string> extra = {},
           const std::string& endpoint = "/brume/hook") {
    std::vector<std::string> args{"hook", "--token-env", "HOOK_TOKEN", "--port-file", port_file, "--endpoint", endpoint};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(args, event, env);
  }
};

// Looks for the name right after a line break, so it does not match in the middle of a line. An
// absent header and an empty one both give "".
std::string header_value(const std::string& request, const std::string& name) {
  auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the name and the 4 bytes around it, the line break before and the colon and space after;
  // for "Host" that is 8.
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST_F(Hooks, DirectPostPrintsTheAnswerBody) {
  server.answer_with("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  auto ran = hook("{\"event\":1}", {"HOOK_TOKEN=Bearer tk", "BRUME_SESSION_ID=abcdefghij23", "BRUME_SESSION_DIR="});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "{\"a\":1}");
  std::string request = server.wait_request(0);
  // Stops before the value of Brume-Hook-Fired-At, which changes from run to run; all before it
  // must match byte for byte, header order included.
  std::string head = "POST /brume/hook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n"
                     "Authorization: Bearer tk\r\nBrume-Hook-Fired-At: ";
  EXPECT_EQ(request.substr(0, head.size()), head);
  // 15 bytes are the blank line's 4 and the 11 of the event, so nothing may follow the body.
  EXPECT_EQ(request.substr(request.size() - 15), "\r\n\r\n{\"event\":1}");
}

TEST_F(Hooks, NothingIsSentWithoutTokenOrTime) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> extra;
    std::string endpoint = "/brume/hook";
  };
  // In turn: no token, an empty token, no time to wait, an endpoint without its leading slash and
  // one with a space in it.
  for (const auto& c : {Case{{}, {}}, Case{{"HOOK_TOKEN="}, {}}, Case{{"HOOK_TOKEN=Bearer x"}, {"--wait-ms", "0"}},
                        Case{{"HOOK_TOKEN=Bearer x"}, {}, "no-slash"}, Case{{"HOOK_TOKEN=Bearer x"}, {}, "/a b"}}) {
    auto ran = hook("{}", c.env, c.extra, c.endpoint);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A request that is sent but refused also prints nothing: the body "fail" must not reach the
  // output. The same call shows that an empty event is still posted, with a length of 0.
  server.answer_with("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nfail");
  auto refused = hook("", {"HOOK_TOKEN=Bearer x"});
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(server.wait_request(0).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(Hooks, AnEventOfAtMostOneMebibyteIsSent) {
  std::string limit(1048576, 'e');
  // One byte over the limit drops the whole event instead of cutting it. This call comes first, so
  // the full-size request being number 0 below shows that the longer one never reached the server.
  EXPECT_EQ(hook(limit + "e", {"HOOK_TOKEN=Bearer x"}, {"--wait-ms", "20000"}).out, "");
  EXPECT_EQ(hook(limit, {"HOOK_TOKEN=Bearer x"}, {"--wait-ms", "20000"}).out, "ok");
  EXPECT_NE(server.wait_request(0).find("Content-Length: 1048576\r\n"), std::string::npos);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Hooks, ThroughTheSupervisorOfTheSession) {
  Tmux pane("hooks");
  pane.start(shell_line({program(), "--session-dir", dir, "run", "--id", id, "--", "/bin/sh", "-c",
                         "echo agent-up; exec sleep 600"}));
  // The agent's text on the pane shows that the session is running before the hook looks for it.
  ASSERT_TRUE(pane.shows("agent-up"));
  server.answer_with("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere");
  auto ran = hook("{\"via\":\"supervisor\"}",
                  {"HOOK_TOKEN=Bearer tk", "BRUME_SESSION_ID=" + id, "BRUME_SESSION_DIR=" + dir}, {"--wait-ms", "10000"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "there");
  std::string request = server.wait_request(0);
  // The supervisor names the event: its created_at_ms, a hyphen, and 1 for its first event.
  EXPECT_NE(header_value(request, "Brume-Hook-Event-Id").find("-1"), std::string::npos) << request;
  EXPECT_FALSE(header_value(request, "Brume-Hook-Fired-At").empty());
  // Nothing was lost before this event, so the header is absent or empty; header_value does not
  // tell which.
  EXPECT_EQ(header_value(request, "Brume-Hook-Dropped"), "");
  // The event is 20 bytes long and arrives unchanged after its way through the supervisor.
  EXPECT_EQ(request.substr(request.size() - 20), "{\"via\":\"supervisor\"}");
  (void)run_program({"--session-dir", dir, "stop", id});
}

}  // namespace
}  // namespace brume::session
