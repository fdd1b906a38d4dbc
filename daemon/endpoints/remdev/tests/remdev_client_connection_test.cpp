// The thin client's connection socket over the real session manager, status tracker and SSH prompt
// bridge, with the stand-in tool agent's status stream: the greeting, the status and join link with the
// stopped backend's grace, prompts and their answers kept out of the logs, relaunches, focus requests.

#include "daemon/endpoints/remdev/tests/sockets_fixture.h"

namespace app::daemon::endpoints::remDev::server::sockets_test {
namespace {

using app::logger::Level;

// Finishes on channel ch-1 with every stage closed, then stays.
AttemptScript finishing() {
  // The two intervals are left apart on purpose of the checks: download 1000 to 2000 and launch
  // 3000 to 4000 are set, the two stages between stay unset. The wait for cancellation at the end
  // keeps the attempt alive after it has published its result.
  return [](std::shared_ptr<deploy::AttemptSession>, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
    deploy::BackendDeployStages stages;
    stages.download = deploy::DeployStageInterval{1000, 2000};
    stages.launch = deploy::DeployStageInterval{3000, 4000};
    attempt->publish(states::Finished{"241.1", "ch-1", stages});
    co_await rt::AwaitCancellation();
  };
}

// The status expected while the agent is still being reached as well as once the backend runs, so
// by itself it doesn't prove that a backend is up.
const json kNoProblem = {{"event", {{"type", "no_problem"}}}, {"type", "status"}};

// Takes the backend's link as the agent reports it; the client is expected to receive the form
// that frontendLink makes of it, never the raw one.
json joinLink(const std::string& backendLink) { return {{"link", frontendLink(backendLink)}, {"type", "joinLink"}}; }

// Reads `count` messages, in the order they came.
Task<std::vector<json>> readSome(WsPeer& peer, size_t count) {
  // Returns after exactly `count` reads and doesn't look whether more follows. A surplus message
  // stays unread and turns up in the test's next read.
  std::vector<json> out;
  for (size_t i = 0; i < count; ++i) {
    json next = co_await Sockets::read(peer);
    out.push_back(std::move(next));
  }
  co_return out;
}

// Compares as multisets, so order is free but counts matter. `got` is a copy because each match is
// erased from it: got {a, a} against expected {a, b} fails at b, and got {a, b, c} against {a, b}
// fails because c is left over.
bool containsAll(std::vector<json> got, const std::vector<json>& expected) {
  for (const auto& e : expected) {
    const auto at = std::find(got.begin(), got.end(), e);
    if (at == got.end()) return false;
    got.erase(at);
  }
  return got.empty();
}

TEST(RemDevClientConnection, AnUnknownSessionGetsOneFailureStatus) {
  WithSockets([](Sockets& s) -> Task<void> {
    auto peer = co_await s.connect("/rem-dev/client-connection/no-such-id?reportDeploymentInfo=true");
    const auto messages = co_await Sockets::readAll(*peer);
    EXPECT_EQ(messages, std::vector<json>({{{"event", {{"details", "Session not found"}, {"type", "connection_failed"}}}, {"type", "status"}}}));
    EXPECT_TRUE(peer->closedByPeer());
    // The whole list of warnings is compared, so a second warning would fail the test too.
    EXPECT_EQ(s.lines(Level::WARN), std::vector<std::string>{"Session with id=no-such-id wasn't found"});
    EXPECT_TRUE(s.hasLine(Level::INFO, "[no-such-id] Client connection closed"));
  });
}

TEST(RemDevClientConnection, TheGreetingThenStatusJoinLinkAndStageTimes) {
  WithSockets([](Sockets& s) -> Task<void> {
    // The script is put in place before the session starts, because the session's deployment
    // attempt is what runs it.
    s.runner->script = finishing();
    const std::string handle = s.registerHandle();
    const std::string id = co_await s.startSession(handle);
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id + "?reportDeploymentInfo=true");
    const auto message = co_await Sockets::read(*peer);
    EXPECT_EQ(message,
              json({{"environmentName", "dev@devbox"},
                    {"environmentInfo", {{"userName", "dev"}, {"hostName", "devbox"}, {"port", 22}, {"type", "ssh"}}},
                    {"type", "hostEnvironmentInfo"}}));
    const auto message2 = co_await Sockets::read(*peer);
    // This second message depends on reportDeploymentInfo=true in the route; the next test
    // connects without the flag and doesn't get it.
    EXPECT_EQ(message2, json({{"connectionHandle", handle}, {"toolId", "IU"}, {"type", "deploymentInfo"}}));
    // The agent reports the running backend only after both greeting messages have been read, so
    // the join link can't get in between them.
    s.status.send(runningFrame("tcp://127.0.0.1:5990"));
    // Each interval becomes a pair of fields: download {1000, 2000} gives downloadStartedAtMs 1000
    // and downloadFinishedAtMs 2000. A stage that was never set is sent as explicit nulls, not
    // left out.
    const json stages = {{"downloadStartedAtMs", 1000}, {"downloadFinishedAtMs", 2000}, {"verifyingUnpackingStartedAtMs", nullptr},
                         {"verifyingUnpackingFinishedAtMs", nullptr}, {"installingConfiguringStartedAtMs", nullptr},
                         {"installingConfiguringFinishedAtMs", nullptr}, {"launchStartedAtMs", 3000}, {"launchFinishedAtMs", 4000},
                         {"type", "backendDeployStages"}};
    // Tasks of their own send these three: their order is free.
    const auto rest = co_await readSome(*peer, 3);
    EXPECT_TRUE(containsAll(rest, {kNoProblem, joinLink("tcp://127.0.0.1:5990"), stages})) << json(rest).dump();
    const std::string prefix = "[" + id + "] ";
    EXPECT_TRUE(s.hasLine(Level::INFO, prefix + "Accepted connection from client"));
    // The log line holds the frontend link as well, the same text the client receives.
    EXPECT_TRUE(s.hasLine(Level::INFO, prefix + "Reporting join link: " + frontendLink("tcp://127.0.0.1:5990")));
  });
}

TEST(RemDevClientConnection, WithoutTheFlagNoDeploymentInfoAndNoStageTimes) {
  WithSockets([](Sockets& s) -> Task<void> {
    s.runner->script = finishing();
    // Without a user name the environment is called by the host alone, "devbox" instead of
    // "dev@devbox".
    const std::string id = co_await s.startSession(s.registerHandle(std::nullopt));
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    const auto message = co_await Sockets::read(*peer);
    // value() yields the empty default when the key is missing, so a greeting without a name fails
    // the expectation instead of throwing.
    EXPECT_EQ(message.value("environmentName", ""), "devbox");
    s.status.send(runningFrame("tcp://127.0.0.1:5990"));
    // The join link comes after the status of the same task; nothing of the deployment before or between.
    const auto messages = co_await readSome(*peer, 2);
    // Compared in order, unlike the test above: here one task sends both messages, and deployment
    // data would show up as a wrong element.
    EXPECT_EQ(messages, std::vector<json>({kNoProblem, joinLink("tcp://127.0.0.1:5990")}));
  });
}

// The grace is ended by the test through graceOver, not by elapsed time, so both sides of the
// limit can be checked without waiting for a clock.
TEST(RemDevClientConnection, AStoppedBackendIsReportedOnlyAfterTheGrace) {
  WithSockets([](Sockets& s) -> Task<void> {
    s.runner->script = finishing();
    const std::string id = co_await s.startSession(s.registerHandle());
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    co_await Sockets::read(*peer);  // the host
    const std::string first = "tcp://127.0.0.1:5990";
    s.status.send(runningFrame(first));
    const auto messages = co_await readSome(*peer, 2);
    EXPECT_EQ(messages, std::vector<json>({kNoProblem, joinLink(first)}));
    const std::string prefix = "[" + id + "] ";
    // Stopped and back with the same link within the grace: no message. Then a new link: that alone.
    s.status.send(notRunningFrame());
    // Waits until the stopped state has been taken in. If the running frame followed at once, the
    // test could pass without the connection ever having seen the stop.
    CO_ASSERT_LOGGED(s, Level::INFO, prefix + "Received backend status: NotRunning");
    s.status.send(runningFrame(first));
    const std::string second = "tcp://127.0.0.1:5991";
    s.status.send(runningFrame(second));
    // Anything sent for the short stop, or for the return of the first link, would be read here in
    // place of the second link. No status comes with it either, since the status has stayed at no
    // problem throughout.
    const auto message = co_await Sockets::read(*peer);
    EXPECT_EQ(message, joinLink(second));
    // Stopped past the grace: the status, then the disconnect, each once.
    s.status.send(notRunningFrame());
    // Lets the grace run out while the backend is still reported as stopped.
    s.graceOver->Set(true);
    const auto messages2 = co_await readSome(*peer, 2);
    EXPECT_EQ(messages2,
              std::vector<json>({{{"event", {{"type", "backend_not_running"}}}, {"type", "status"}}, {{"type", "disconnect"}}}));
    s.status.send(runningFrame(second));
    // This time the status is sent again before the link, because the client was last told that
    // the backend isn't running.
    const auto messages3 = co_await readSome(*peer, 2);
    EXPECT_EQ(messages3, std::vector<json>({kNoProblem, joinLink(second)})) << "the link comes back once the backend runs";
    EXPECT_TRUE(s.hasLine(Level::INFO, prefix + "Reporting disconnect"));
  });
}

TEST(RemDevClientConnection, PromptsAreRelayedAndAnsweredWithoutTheAnswerOrTheTokenInAnyLog) {
  WithSockets([](Sockets& s) -> Task<void> {
    s.runner->script = finishing();
    const std::string handle = s.registerHandle();
    // Prompt handlers are keyed by connection handle, not by session id, so this one can be taken
    // before the session exists.
    const auto handler = s.prompts->getOrCreate(handle);
    const std::string id = co_await s.startSession(handle);
    // A question that waits before the client comes is delivered to it at once.
    const ssh::ws::PromptRequest question = ssh::ws::prompt_request::PasswordPrompt{"p1", "dev@devbox's password:", "devbox"};
    // Runs in a task of its own because the request completes only with an answer. Awaiting it
    // here would hold up the test before the client that has to answer has connected.
    rt::Deferred<std::optional<ssh::ws::PromptAnswer>> answered =
        s.scope.Async([handler, question]() -> Task<std::optional<ssh::ws::PromptAnswer>> { co_return co_await handler->handlePromptRequest("p1", question); });
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    co_await Sockets::read(*peer);  // the host
    s.status.send(runningFrame("tcp://127.0.0.1:5990"));  // the token goes to the agent with its requests
    const auto relayed = co_await readSome(*peer, 3);
    const json request = {{"event",
                           {{"type", "prompt_request"},
                            {"request", {{"promptId", "p1"}, {"originalPrompt", "dev@devbox's password:"}, {"host", "devbox"}, {"type", "password"}}}}},
                          {"type", "authRequest"}};
    EXPECT_TRUE(containsAll(relayed, {request, kNoProblem, joinLink("tcp://127.0.0.1:5990")})) << json(relayed).dump();

    const Sent answer = {{"promptId", "p1"}, {"answer", {{"type", "auth"}, {"action", "answer"}, {"value", kPlantedAnswer}}}};
    // An answer to a prompt nobody asked comes first. It must neither settle p1 nor end the
    // connection, as the real answer follows on the same socket.
    const Sent sent1 = {{"type", "authResponse"}, {"response", {{"promptId", "unknown"}, {"answer", answer["answer"]}}}};
    co_await Sockets::send(*peer, sent1);
    const Sent sent2 = {{"type", "authResponse"}, {"response", answer}};
    co_await Sockets::send(*peer, sent2);
    // Completes with the answer to p1, which shows that the relayed promptId leads back to the
    // waiting request.
    const auto got = co_await answered.Await();
    EXPECT_EQ(got, std::optional<ssh::ws::PromptAnswer>(ssh::ws::prompt_answer::AuthAnswer{"answer", std::string(kPlantedAnswer)}));
    const Sent sent3 = {{"type", "authResponse"}, {"response", answer}};  // a second answer changes nothing
    co_await Sockets::send(*peer, sent3);
    // Serves as a marker as well: messages are handled in the order they arrive, so once this
    // request is logged the three answers before it have been dealt with.
    const Sent sent4 = {{"type", "launchBackend"}};
    co_await Sockets::send(*peer, sent4);
    CO_ASSERT_LOGGED(s, Level::INFO, "[" + id + "] Received request to relaunch backend");
    const auto debug = s.lines(Level::DEBUG);
    // Three lines for three answers: the one for the unknown prompt, the real one and the repeated
    // one. Each is logged as received, but without its content.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Received auth response from client"), 3);
    // Searched at the end, when the answers have been handled and the agent has been contacted, so
    // that lines written on those paths are included.
    for (const auto& line : s.logs->allText()) {
      EXPECT_EQ(line.find(kPlantedAnswer), std::string::npos) << line;
      EXPECT_EQ(line.find(kPlantedToken), std::string::npos) << line;
    }
  });
}

TEST(RemDevClientConnection, RelaunchesWaitForTheDeploymentAndUnknownMessagesAreOnlyLogged) {
  WithSockets([](Sockets& s) -> Task<void> {
    // A gate that holds the attempt short of its finished state until the test completes it.
    auto release = std::make_shared<rt::CompletableDeferred<void>>();
    s.runner->script = [release](std::shared_ptr<deploy::AttemptSession>, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
      co_await release->Await();
      attempt->publish(finishedState());
      co_await rt::AwaitCancellation();
    };
    const std::string id = co_await s.startSession(s.registerHandle());
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    co_await Sockets::read(*peer);  // the host
    const Sent relaunch = {{"type", "launchBackend"}};
    const Sent unknown = {{"type", "paint"}, {"colour", "blue"}};
    co_await Sockets::send(*peer, relaunch);
    co_await Sockets::send(*peer, relaunch);
    co_await Sockets::send(*peer, unknown);  // handled after the two relaunch requests
    // Messages are handled in order, so this line also shows that both relaunch requests have been
    // taken in. The keys appear as they were sent, type before colour, which sorted JSON would
    // turn round.
    const bool unknownLogged = co_await s.logged(Level::WARN, R"(Unknown message from client: Unknown(data={"type":"paint","colour":"blue"}))");
    // The CO_ form is needed in a coroutine: gtest's ASSERT macros leave with a plain return,
    // which a coroutine may not contain.
    CO_ASSERT_TRUE(unknownLogged);
    const auto relaunches = s.lines(Level::INFO);
    EXPECT_EQ(std::count(relaunches.begin(), relaunches.end(), "[" + id + "] Received request to relaunch backend"), 2);
    // Both requests are known to have arrived by now, so an empty list means that they are being
    // held back, not that they are still on their way.
    EXPECT_TRUE(s.launchBodies().empty()) << "no launch before the deployment has finished";
    release->Complete();
    // Two requests give two launches: waiting requests are neither dropped nor merged into one.
    const auto launches = co_await s.waitForLaunches(2);
    for (const auto& body : launches) EXPECT_EQ(json::parse(body).value("channelId", ""), "ch-1");
  });
}

// No script or status frame is set up here: a focus request has to reach the client even though no
// backend has been reported as running.
TEST(RemDevClientConnection, FocusRequestsReachTheConnectedClient) {
  WithSockets([](Sockets& s) -> Task<void> {
    const std::string id = co_await s.startSession(s.registerHandle());
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    co_await Sockets::read(*peer);  // the host
    const auto message = co_await Sockets::read(*peer);
    EXPECT_EQ(message, kNoProblem);  // the agent is still being reached
    const auto session = s.registry->get(id);
    // The focus signal keeps no value: it is sent until the client's focus task has taken one.
    const rt::JobPtr focusing = s.scope.Launch([session]() -> Task<void> {
      // Ends only by cancellation. The yield gives the client's focus task a turn between
      // attempts; without it the loop could keep the other tasks from running.
      while (true) {
        co_await session->sendClientFocus();
        co_await rt::Yield();
      }
    });
    // One request is enough for the check. The loop may have sent more by now, and those stay
    // unread.
    const auto message2 = co_await Sockets::read(*peer);
    EXPECT_EQ(message2, json({{"type", "focusRequest"}}));
    // The loop would otherwise go on sending after the test body is done, so it is cancelled and
    // waited for here.
    co_await rt::CancelAndJoin(focusing);
  });
}

TEST(RemDevClientConnection, AConnectionWithoutAPromptBridgeFailsAfterTheGreeting) {
  WithSockets([](Sockets& s) -> Task<void> {
    const std::string handle = s.registerHandle("dev", false);
    const std::string id = co_await s.startSession(handle);
    // Fetched before connecting, so that the client count can still be watched after the socket
    // has failed.
    const auto session = s.registry->get(id);
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    const auto messages = co_await Sockets::readAll(*peer);
    // front() on an empty vector is undefined, so the test must stop here if nothing came.
    CO_ASSERT_TRUE(!messages.empty());
    EXPECT_EQ(messages.front().value("type", ""), "hostEnvironmentInfo");
    // 1011 is the WebSocket close code for an internal error: the failure ends the socket with a
    // reason instead of a status message to the client.
    EXPECT_EQ(static_cast<int>(peer->closeReason().code), 1011);
    EXPECT_EQ(std::string(peer->closeReason().reason.data(), peer->closeReason().reason.size()),
              "IllegalStateException: WebSocketPromptHandler not found for connection handle: " + handle);
    // The generic visitor needs a `clients` member in every alternative of the state; an
    // alternative without one won't compile here.
    auto noClient = [](const deploy::CounterState& state) { return std::visit([](const auto& c) { return c.clients == 0; }, state); };
    // Waits for the count to drop to zero, which shows that the slot is given back even when the
    // connection fails halfway.
    co_await session->connections()->state().Watch().First(noClient);
    EXPECT_FALSE(s.hasLine(Level::INFO, "[" + id + "] Client connection closed"));
  });
}

TEST(RemDevClientConnection, ClosingReleasesTheClientSlotWithoutTheClosedLine) {
  WithSockets([](Sockets& s) -> Task<void> {
    const std::string id = co_await s.startSession(s.registerHandle());
    const auto session = s.registry->get(id);
    auto peer = co_await s.connect("/rem-dev/client-connection/" + id);
    co_await Sockets::read(*peer);
    // Once the greeting has arrived the client is already counted, so no wait is needed before
    // this check.
    EXPECT_EQ(session->connections()->clients(), 1);
    co_await Sockets::close(*peer);
    auto noClient = [](const deploy::CounterState& state) {
      return std::visit([](const auto& s) { return s.clients == 0; }, state);
    };
    co_await session->connections()->state().Watch().First(noClient);
    // Checked after the slot has been released. The unknown-session test does expect this line,
    // where the daemon ends the socket itself.
    EXPECT_FALSE(s.hasLine(Level::INFO, "[" + id + "] Client connection closed"));
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::sockets_test
