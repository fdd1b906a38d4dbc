// The prepare-and-launch socket over the real session manager and control channel: the refused first
// message, starts that find no target, a whole run with its question, requests and final answer, a
// failed deployment, and a client that goes away mid-run.

#include "daemon/endpoints/remdev/tests/sockets_fixture.h"

namespace app::daemon::endpoints::remDev::server::sockets_test {
namespace {

using app::logger::Level;

// The handle and tool id vary while build 241.1 and the project path stay fixed, because info()
// spells the same values out. Change one of the two alone and the expected log lines no longer
// match.
Sent startRequest(const std::string& handle, std::string toolId = "IU") {
  return {{"type", "start"},
          {"toolId", toolId},
          {"buildNumber", "241.1"},
          {"frontendEelRoot", nullptr},
          {"larkLightMode", nullptr},
          {"target", {{"type", "ssh"}, {"connectionHandle", handle}, {"projectPath", "/home/dev/project"}}},
          {"forceRequestedBuild", nullptr}};
}

// The text by which the server's log lines name a run. It has IU written in, so it describes a
// startRequest() made with the default tool id. The run with a second "GO" start still uses it,
// since those lines name the first request.
std::string info(const std::string& handle) {
  return "[toolId: IU, buildNumber: 241.1, forceRequestedBuild: null, target: SshTarget(connectionHandle=" + handle +
         ", projectPath=/home/dev/project)]";
}

// Compared with ==, so an answer with one more field than "message" and "type" would fail the
// test.
json genericError(const std::string& message) { return {{"type", "error"}, {"error", {{"message", message}, {"type", "generic"}}}}; }

// The socket is opened with reportDeploymentKey=true to show that a refused first message brings
// no deployment-key message either: the error is the single thing read before the server closes.
TEST(RemDevPrepareAndLaunch, AFirstMessageThatIsNoStartGetsOneErrorAndStartsNothing) {
  WithSockets([](Sockets& s) -> Task<void> {
    auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide?reportDeploymentKey=true");
    const Sent sent1 = {{"type", "decision"}, {"decision", "update"}};
    co_await Sockets::send(*peer, sent1);
    const auto messages = co_await Sockets::readAll(*peer);
    EXPECT_EQ(messages, std::vector<json>{genericError("Invalid initial request")});
    EXPECT_TRUE(peer->closedByPeer());
    // The whole list of ERROR lines is compared, so the refusal must be logged once, in the same
    // words the client reads, and with nothing else at that level.
    EXPECT_EQ(s.lines(Level::ERROR), std::vector<std::string>{"Invalid initial request"});
    EXPECT_TRUE(s.registry->sessions().Get()->empty());
  });
}

TEST(RemDevPrepareAndLaunch, AStartWithoutItsTargetIsAnsweredWithOneError) {
  WithSockets([](Sockets& s) -> Task<void> {
    // Each row pairs a first message with its answer. An unknown handle and an unknown workspace
    // get their own answers, while the target type "container" is carried as Unknown with its raw
    // JSON, which then appears in both the answer and the log line.
    const std::vector<std::pair<Sent, json>> cases = {
        {startRequest("no-such-handle"), genericError("Connection not found: no-such-handle")},
        {{{"type", "start"}, {"toolId", "IU"}, {"buildNumber", "241.1"}, {"frontendEelRoot", nullptr}, {"larkLightMode", nullptr},
          {"target", {{"type", "workspace"}, {"workspaceId", "no-such-workspace"}, {"connectionTimeoutMillis", 5000}}}, {"forceRequestedBuild", nullptr}},
         {{"type", "error"}, {"error", {{"type", "workspaceNotFound"}}}}},
        {{{"type", "start"}, {"toolId", "IU"}, {"buildNumber", "241.1"}, {"frontendEelRoot", nullptr}, {"larkLightMode", nullptr},
          {"target", {{"type", "container"}, {"id", "c1"}}}, {"forceRequestedBuild", nullptr}},
         genericError(R"(Failed: Unknown launch target: Unknown(data={"type":"container","id":"c1"}))")},
    };
    // A new connection for each row, since each request has to be the first message of its socket.
    for (const auto& [request, answer] : cases) {
      auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide");
      co_await Sockets::send(*peer, request);
      const auto messages = co_await Sockets::readAll(*peer);
      EXPECT_EQ(messages, std::vector<json>{answer}) << request.dump();
    }
    EXPECT_TRUE(s.registry->sessions().Get()->empty());
    // The log is shared by the three runs, so a count of one means that the missing connection and
    // the missing workspace wrote no ERROR line. The one line left belongs to the unknown target.
    const auto errors = s.lines(Level::ERROR);
    EXPECT_EQ(errors.size(), 1u) << "only the failure is logged as one";
    EXPECT_TRUE(s.hasLine(Level::ERROR, "Failed `prepareAndLaunchIde` for [toolId: IU, buildNumber: 241.1, forceRequestedBuild: null, target: "
                                        R"(Unknown(data={"type":"container","id":"c1"})])"));
  });
}

TEST(RemDevPrepareAndLaunch, AWholeRunWithItsQuestionRequestsAndFinalAnswer) {
  WithSockets([](Sockets& s) -> Task<void> {
    // Held through a shared pointer because the script keeps its own copy of it while the test
    // awaits the same object.
    auto decided = std::make_shared<rt::CompletableDeferred<std::string>>();
    // Plays the deployment in lockstep with the client: it asks, waits for the decision, publishes
    // a download state, waits for a stop request and only then finishes. Each wait is released by
    // a message the test sends below, so the order of the messages read is fixed.
    s.runner->script = [decided](std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
      const std::string decision = co_await session->controlChannel().ask("update_or_install", "Velmora IDE", "241.1");
      decided->Complete(decision);
      attempt->publish(states::DownloadingFrontend{"241.1", ws::frontend_download_step::DownloadingArchiveStep{}, 0.25});
      // The received text goes straight into Finished as its channel id, so the "ch-4" the client
      // sends in stopBackend must come back in the final answer.
      const std::string stop = co_await attempt->stopRequests().Receive();
      attempt->publish(states::Finished{"241.1", stop, std::nullopt});
      // The script does not return by itself, so the end of the run has to come from the published
      // Finished state and not from the script being done.
      co_await rt::AwaitCancellation();
    };
    const std::string handle = s.registerHandle();
    auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide?reportDeploymentKey=true");
    const Sent start = startRequest(handle);
    co_await Sockets::send(*peer, start);
    const auto message = co_await Sockets::read(*peer);
    // With reportDeploymentKey=true the key is the first message, ahead of the question the script
    // asks.
    EXPECT_EQ(message, json({{"type", "deployment-key"}, {"connectionHandle", handle}, {"toolId", "IU"}}));
    const auto message2 = co_await Sockets::read(*peer);
    EXPECT_EQ(message2, json({{"type", "ask"}, {"scenario", "update_or_install"}, {"ideName", "Velmora IDE"}, {"buildNumber", "241.1"}}));
    // Sent while the question is still open and with another tool id, so a server that acted on it
    // would show in the session count and in the log. The decision that follows must still reach
    // the waiting question.
    const Sent secondStart = startRequest(handle, "GO");
    co_await Sockets::send(*peer, secondStart);
    const Sent sent2 = {{"type", "decision"}, {"decision", "update"}};
    co_await Sockets::send(*peer, sent2);
    // Awaiting the script's own result shows that "update" arrived inside the deployment, and not
    // merely that later messages went on.
    const auto answer = co_await decided->Await();
    EXPECT_EQ(answer, "update");
    const auto message3 = co_await Sockets::read(*peer);
    EXPECT_EQ(message3,
              json({{"type", "frontend-download-progress"}, {"buildNumber", "241.1"}, {"step", {{"type", "downloading-archive"}}}, {"progress", 0.25}}));
    const Sent sent3 = {{"type", "stopBackend"}, {"channelId", "ch-4"}};
    co_await Sockets::send(*peer, sent3);
    // The one message left is the final answer; the server then closes the socket without the
    // client asking for it.
    const auto messages = co_await Sockets::readAll(*peer);
    EXPECT_EQ(messages, std::vector<json>({{{"type", "finished"}, {"buildNumber", "241.1"}, {"channelId", "ch-4"}}}));
    EXPECT_TRUE(peer->closedByPeer());
    // The warning names the running request through info() and then adds the tool id and build of
    // the ignored start, which is how the two can be told apart in the log.
    const std::vector<std::pair<Level, std::string>> lines = {
        {Level::INFO, "Started `prepareAndLaunchIde` for " + info(handle)},
        {Level::WARN, "Ignoring an unexpected start request for " + info(handle) + ": toolId = GO, buildNumber = 241.1"},
        {Level::INFO, "Stopping of backend process requested for " + info(handle)},
        {Level::INFO, "Completed `prepareAndLaunchIde` for " + info(handle)},
    };
    for (const auto& [level, line] : lines) {
      const bool seen = co_await s.logged(level, line);
      EXPECT_TRUE(seen) << line;
    }
    EXPECT_EQ(s.registry->sessions().Get()->size(), 1u) << "one session: the second start started nothing";
  });
}

TEST(RemDevPrepareAndLaunch, AFailedDeploymentIsTheLastAnswerOfANormalRun) {
  WithSockets([](Sockets& s) -> Task<void> {
    // Two states are published one after the other, but the client is expected to read just the
    // error: Preparing has no message of its own here.
    s.runner->script = [](std::shared_ptr<deploy::AttemptSession>, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
      attempt->publish(states::Preparing{"241.1"});
      attempt->publish(states::Failed{ws::launch_error::GenericLaunchError{"No space left"}, std::nullopt, std::nullopt});
      co_await rt::AwaitCancellation();
    };
    const std::string handle = s.registerHandle();
    auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide?reportDeploymentKey=false");
    const Sent start = startRequest(handle);
    co_await Sockets::send(*peer, start);
    const auto messages = co_await Sockets::readAll(*peer);
    EXPECT_EQ(messages, std::vector<json>{genericError("No space left")});
    // A deployment that ends in Failed still counts as a completed run: it logs the INFO line and
    // nothing at ERROR, unlike the unknown target above, which logs a "Failed" line.
    const auto seen = co_await s.logged(Level::INFO, "Completed `prepareAndLaunchIde` for " + info(handle));
    EXPECT_TRUE(seen);
    EXPECT_TRUE(s.lines(Level::ERROR).empty());
  });
}

TEST(RemDevPrepareAndLaunch, AClientThatGoesAwayEndsTheRunWithoutAStopOrAnotherLine) {
  WithSockets([](Sockets& s) -> Task<void> {
    const std::string handle = s.registerHandle();
    auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide");
    const Sent start = startRequest(handle);
    co_await Sockets::send(*peer, start);
    // Receiving the attempt makes sure the deployment is running before the client leaves, and
    // gives the test the object it inspects at the end.
    const auto attempt = co_await s.runner->started.Receive();
    const std::string started = "Started `prepareAndLaunchIde` for " + info(handle);
    CO_ASSERT_LOGGED(s, Level::INFO, started);
    const auto session = s.registry->sessions().Get()->front().second;
    // The state is a variant; the generic lambda works because each alternative has a count.
    auto controlled = [](const deploy::CounterState& state) { return std::visit([](const auto& c) { return c.count > 0; }, state); };
    // Waits for a count above zero before closing. Without this step the later wait for zero could
    // be met by the state from before the client was counted, and the checks would run too early.
    co_await session->connections()->state().Watch().First(controlled);
    co_await Sockets::close(*peer);
    auto released = [](const deploy::CounterState& state) { return std::visit([](const auto& c) { return c.count == 0; }, state); };
    co_await session->connections()->state().Watch().First(released);
    // Losing the client lets go of the connection and no more: the attempt goes on, and no stop
    // request is waiting in its channel.
    EXPECT_FALSE(attempt->hasEnded());
    EXPECT_FALSE(attempt->stopRequests().TryReceive().IsSuccess());
    // At INFO and ERROR the "Started" line must be the only one that speaks of this kind of run,
    // so neither a "Completed" nor a "Failed" line may follow a client that left.
    for (const auto& level : {Level::INFO, Level::ERROR}) {
      for (const auto& line : s.lines(level)) EXPECT_TRUE(line == started || line.find("`prepareAndLaunchIde` for") == std::string::npos) << line;
    }
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::sockets_test
