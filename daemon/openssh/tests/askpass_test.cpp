// The native askpass program against a real server on a temporary socket: what it posts, what it
// prints, and its exit codes when the daemon cannot answer.

#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/endpoints/runtime/server/http_server.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

namespace app::daemon::openssh::testing {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::HttpServer;
using app::daemon::endpoints::runtime::server::Routing;

// Runs the askpass binary with the given words as its arguments and returns its exit code and
// output. runCommand is an ordinary call that returns only when the result is there, so it runs on
// the Blocking dispatcher; the server under test then keeps the Default threads for answering the
// very request the program is waiting on.
rt::Task<CommandResult> askpass(std::vector<std::string> args, std::map<std::string, std::string> env) {
  auto run = [args, env]() -> rt::Task<CommandResult> {
    std::vector<std::string> command{ASKPASS_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    co_return runCommand(command, env);
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), run);
}

// Serves `routing` on a temporary socket while `body` runs.
void serving(Routing& routing, const fs::path& socket, const std::function<rt::Task<void>()>& body) {
  // Everything here is captured by reference, which holds because RunBlocking does not return
  // before the whole chain of coroutines has ended.
  auto all = [&]() -> rt::Task<void> {
    auto inScope = [&](rt::Scope scope) -> rt::Task<void> {
      HttpServer server(socket, routing);
      rt::CompletableDeferred<void> listening;
      // The callback holds its own copy of the deferred; completing that copy wakes the Await
      // below, since copies share one state.
      std::function<void()> started = [listening] { listening.Complete(); };
      auto serve = [&server, started]() -> rt::Task<void> { co_await server.run(started); };
      auto job = scope.Launch(serve);
      // Holds the body back until the server has reported that it started; without this the first
      // askpass process could try the socket before anything listens on it.
      co_await listening.Await();
      co_await body();
      // The server's loop reads the server: it ends before the server does.
      co_await rt::CancelAndJoin(job);
    };
    co_await rt::CoroutineScope(inScope);
  };
  rt::RunBlocking(all, rt::Context(rt::dispatchers::Default()));
}

TEST(AskpassProgram, PostsTheQuestionAndPrintsTheAnswer) {
  TempDirectory dir("vask");
  const fs::path socket = dir.path() / "d.sock";
  const fs::path log = dir.path() / "askpass.log";
  // Written by the server's thread, read by the test's: the program in between orders the two, through
  // a socket and its exit, which the thread sanitizer does not count as ordering.
  std::mutex bodiesMutex;
  std::vector<std::string> bodies;
  // Returns a copy made under the lock, so the caller can compare it while the server is free to
  // append. Before the first request it yields an empty string, which makes a comparison fail
  // instead of reading past the end.
  const auto lastBody = [&] {
    std::lock_guard lock(bodiesMutex);
    return bodies.empty() ? std::string() : bodies.back();
  };
  Routing routing;
  // Plays the daemon's side and lets the prompt choose the reply: "fail" gives a 500, "nothing" a
  // 204 without a body, "empty" a 200 with an empty body, and other prompts a 200 with "s3cret".
  routing.route(http::verb::post, "/internal/sshAskpass", [&](Call& call) -> rt::Task<void> {
    {
      // The inner block ends the lock before the JSON is parsed and the reply is sent, so lastBody
      // never waits on either.
      std::lock_guard lock(bodiesMutex);
      bodies.push_back(call.request().body());
    }
    const auto json = nlohmann::json::parse(call.request().body());
    const std::string prompt = json.at("prompt");
    if (prompt == "fail") {
      call.respond(http::status::internal_server_error, "text/plain", "IllegalStateException: Unknown session id: S");
    } else if (prompt == "nothing") {
      call.respondNoContent();
    } else {
      call.respond(http::status::ok, "text/plain", prompt == "empty" ? "" : "s3cret");
    }
    co_return;
  });
  const std::map<std::string, std::string> env{{"SATCHEL_ASKPASS_SESSION_ID", "S-1"},
                                               {"SATCHEL_ASKPASS_SOCKET_PATH", socket.string()},
                                               {"SATCHEL_ASKPASS_LOG", log.string()}};
  serving(routing, socket, [&]() -> rt::Task<void> {
    // Four separate arguments must arrive as one prompt, joined by single spaces.
    const std::vector<std::string> words{"Enter", "passphrase", "for", "key"};
    const auto answered = co_await askpass(words, env);
    EXPECT_EQ(answered.exitCode, 0);
    EXPECT_EQ(answered.output, "s3cret\n");
    // Compares the raw body, not parsed JSON, so the order of the two keys and the absence of
    // spaces are part of what is checked.
    EXPECT_EQ(lastBody(), R"({"sessionId":"S-1","prompt":"Enter passphrase for key"})");

    // An empty answer is still an answer: the program exits with 0 and prints just the newline,
    // unlike the refusals below, which print nothing at all.
    const std::vector<std::string> empty{"empty"};
    const auto blank = co_await askpass(empty, env);
    EXPECT_EQ(blank.exitCode, 0);
    EXPECT_EQ(blank.output, "\n");

    // A 204 is a success status in HTTP, yet the program must treat it like the 500: exit code 100
    // and no output, not even a newline.
    for (const std::string prompt : {"fail", "nothing"}) {
      const std::vector<std::string> words1{prompt};
      const auto refused = co_await askpass(words1, env);
      EXPECT_EQ(refused.exitCode, 100) << prompt;
      EXPECT_EQ(refused.output, "") << prompt;
    }
  });
  // The log is read only after serving has returned, when each askpass process has exited and its
  // log lines are written.
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Call to askpass service failed: 500 Internal Server Error"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Call to askpass service failed: 204 No Content"), std::string::npos);
  EXPECT_EQ(text.str().find("s3cret"), std::string::npos);  // the answer is never logged
}

TEST(AskpassProgram, RefusesWithoutItsSettingsOrADaemon) {
  TempDirectory dir("vask");
  auto body = [&]() -> rt::Task<void> {
    const std::vector<std::string> prompt{"Password:"};
    const std::vector<std::string> none{};
    // These settings are complete, so the only thing missing from the first call is the prompt.
    const std::map<std::string, std::string> complete{{"SATCHEL_ASKPASS_SESSION_ID", "S"}, {"SATCHEL_ASKPASS_SOCKET_PATH", "/x"}};
    // The session id is set but empty, which has to count the same as a missing setting.
    const std::map<std::string, std::string> noSession{{"SATCHEL_ASKPASS_SESSION_ID", ""}, {"SATCHEL_ASKPASS_SOCKET_PATH", "/x"}};
    // The path lies in the test's own fresh directory, where no server was ever started.
    const std::map<std::string, std::string> gone{{"SATCHEL_ASKPASS_SESSION_ID", "S"},
                                                  {"SATCHEL_ASKPASS_SOCKET_PATH", (dir.path() / "gone.sock").string()}};
    // Code 92 stands for a call that lacks its prompt or a setting, while 100 below stands for a
    // complete call that got no answer.
    EXPECT_EQ((co_await askpass(none, complete)).exitCode, 92);
    EXPECT_EQ((co_await askpass(prompt, noSession)).exitCode, 92);
    const auto unreachable = co_await askpass(prompt, gone);
    EXPECT_EQ(unreachable.exitCode, 100);
    EXPECT_EQ(unreachable.output, "");
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

// Both passes ask for an id that was never registered. Without mirroring the daemon refuses and
// the program exits with 100; with mirroring the reply is the prompt itself, so the two words come
// back joined by a space and followed by the newline the program adds.
TEST(AskpassProgram, DaemonRouteRefusesUnknownSessionsAndMirrorsWhenAsked) {
  for (const bool mirror : {false, true}) {
    // Each pass builds its own stack, because the mirror setting is given at construction.
    SshStack stack(mirror);
    stack.run([&](SshStack& s) -> rt::Task<void> {
      const std::vector<std::string> prompt{"root@host's", "password:"};
      const std::map<std::string, std::string> env{{"SATCHEL_ASKPASS_SESSION_ID", "never-registered"},
                                                   {"SATCHEL_ASKPASS_SOCKET_PATH", s.socket().string()}};
      const auto result = co_await askpass(prompt, env);
      if (mirror) {
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "root@host's password:\n");
      } else {
        EXPECT_EQ(result.exitCode, 100);
        EXPECT_EQ(result.output, "");
      }
    });
  }
}

}  // namespace
}  // namespace app::daemon::openssh::testing
