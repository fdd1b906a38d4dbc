// The deployment control socket over the real session manager and control channel: the pending
// question first, decisions from one of several controllers, the commands in order, and the end of the
// socket when the session closes.

#include "daemon/endpoints/remdev/tests/sockets_fixture.h"

namespace app::daemon::endpoints::remDev::server::sockets_test {
namespace {

using app::logger::Level;

// The runner's question to the controllers and the answer it got.
struct Question {
  std::string scenario;
  // Shared on purpose: the script keeps its own copy of the question, and a decision completed
  // there must reach the test that awaits the answer through its copy.
  std::shared_ptr<rt::CompletableDeferred<std::string>> answer = std::make_shared<rt::CompletableDeferred<std::string>>();
};

// Asks the question, keeps the decision, finishes on channel ch-1.
AttemptScript asking(Question question) {
  // The attempt can't finish before a controller has decided. The decision is handed to the test
  // first and the finished state published after it, so the order is question, decision, end of
  // deployment.
  return [question](std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
    const std::string decision = co_await session->controlChannel().ask(question.scenario, "Velmora IDE", "241.1");
    question.answer->Complete(decision);
    attempt->publish(finishedState());
    co_await rt::AwaitCancellation();
  };
}

// The askId is not known beforehand, so it is taken out before the rest is compared. The caller's
// message is left unchanged, as the id is still needed for the decision.
json ask(const json& received) {
  json expected = received;
  expected.erase("askId");
  return expected;
}

TEST(RemDevControlSocket, AnUnknownDeploymentGetsNoMessageAndOneWarning) {
  WithSockets([](Sockets& s) -> Task<void> {
    auto peer = co_await s.connect("/rem-dev/deployment/no-such-id/control");
    const auto messages = co_await Sockets::readAll(*peer);
    // Unlike the client connection, which reports a failure status for an unknown id, this socket
    // is closed without a word to the peer.
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(peer->closedByPeer());
    EXPECT_EQ(s.lines(Level::WARN), std::vector<std::string>{"[no-such-id] Control requested for an unknown deployment"});
  });
}

TEST(RemDevControlSocket, ThePendingQuestionComesFirstAndTheDecisionReachesTheAsker) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"only_stop", "stop"}, {"stop_or_install", "install"}, {"update_or_install", "update"}};
  for (const auto& c : cases) {
    const std::string scenario = c.first;
    const std::string decision = c.second;
    // Each case gets a fixture of its own, so no pending question is carried over. The body
    // captures by reference, which relies on WithSockets having finished before the iteration's
    // locals go.
    WithSockets([&](Sockets& s) -> Task<void> {
      Question question{scenario};
      s.runner->script = asking(question);
      const std::string id = co_await s.startSession(s.registerHandle());
      // The flag is written in capitals here; the log line checked below shows that it is read as
      // true regardless of case.
      auto peer = co_await s.connect("/rem-dev/deployment/" + id + "/control?receiveSshPrompts=TRUE");
      const json first = co_await Sockets::read(*peer);
      EXPECT_EQ(ask(first), json({{"scenario", scenario}, {"ideName", "Velmora IDE"}, {"buildNumber", "241.1"}, {"type", "ask"}})) << first.dump();
      const std::string askId = first.value("askId", "");
      // With an empty id the decision below would name no question, and the test would then wait
      // for an answer that can't come.
      EXPECT_FALSE(askId.empty());
      const Sent sent1 = {{"type", "decision"}, {"askId", askId}, {"decision", decision}};
      co_await Sockets::send(*peer, sent1);
      // The withdrawal is also sent to the controller that made the decision, not just to the
      // others.
      const auto message = co_await Sockets::read(*peer);
      EXPECT_EQ(message, json({{"askId", askId}, {"type", "askWithdrawn"}}));
      const auto answer = co_await question.answer->Await();
      EXPECT_EQ(answer, decision);
      EXPECT_TRUE(s.hasLine(Level::INFO, "[" + id + "] Controller connected, receivePrompts = true")) << scenario;
    });
  }
}

TEST(RemDevControlSocket, OneOfSeveralControllersSettlesTheQuestionForAllAndALeavingOneLeavesItPending) {
  WithSockets([](Sockets& s) -> Task<void> {
    Question question{"update_or_install"};
    s.runner->script = asking(question);
    const std::string id = co_await s.startSession(s.registerHandle());
    const std::string route = "/rem-dev/deployment/" + id + "/control?receiveSshPrompts=false";
    {
      // This controller leaves without deciding; its scope ends before the next two connect.
      auto leaving = co_await s.connect(route);
      const auto message = co_await Sockets::read(*leaving);
      EXPECT_EQ(message.value("type", ""), "ask");
      co_await Sockets::close(*leaving);
      // Waits until the daemon has noticed the departure. The later controllers then show that the
      // question outlived it, not merely that they connected in time.
      CO_ASSERT_LOGGED(s, Level::INFO, "[" + id + "] Controller disconnected");
    }
    auto a = co_await s.connect(route);
    auto b = co_await s.connect(route);
    const json askA = co_await Sockets::read(*a);
    const json askB = co_await Sockets::read(*b);
    // The messages are equal including the askId: both see the same question, so either may settle
    // it.
    EXPECT_EQ(askA, askB);
    const std::string askId = askA.value("askId", "");
    const Sent sent2 = {{"type", "decision"}, {"askId", askId}, {"decision", "install"}};
    co_await Sockets::send(*b, sent2);
    const json withdrawn = {{"askId", askId}, {"type", "askWithdrawn"}};
    const auto message2 = co_await Sockets::read(*a);
    EXPECT_EQ(message2, withdrawn);
    const auto message3 = co_await Sockets::read(*b);
    EXPECT_EQ(message3, withdrawn);
    // Sent after both controllers have read the withdrawal, so this decision is certainly late and
    // can't race with the first.
    const Sent sent3 = {{"type", "decision"}, {"askId", askId}, {"decision", "update"}};
    co_await Sockets::send(*a, sent3);
    CO_ASSERT_LOGGED(s, Level::WARN, "Ignoring the decision 'update' for the question '" + askId + "': no such question is pending");
    const auto answer = co_await question.answer->Await();
    // The first decision stands: "install" from b, not the later "update" from a.
    EXPECT_EQ(answer, "install");
    EXPECT_TRUE(s.hasLine(Level::INFO, "[" + id + "] Controller connected, receivePrompts = false"));
  });
}

TEST(RemDevControlSocket, CommandsAreCarriedOutInOrderUnanswered) {
  WithSockets([](Sockets& s) -> Task<void> {
    // The attempt waits for one stop request, reports it and finishes.
    auto stopped = std::make_shared<rt::CompletableDeferred<std::string>>();
    s.runner->script = [stopped](std::shared_ptr<deploy::AttemptSession>, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
      // Suspends until a stop request comes. The channelId of the stopBackend command arrives here
      // as it was sent, "ch-9".
      const std::string channel = co_await attempt->stopRequests().Receive();
      stopped->Complete(channel);
      attempt->publish(finishedState());
      co_await rt::AwaitCancellation();
    };
    const std::string id = co_await s.startSession(s.registerHandle());
    const std::string prefix = "[" + id + "] ";
    auto peer = co_await s.connect("/rem-dev/deployment/" + id + "/control");
    // The route carries no receiveSshPrompts, so this also pins the default: prompts are received
    // unless the flag turns them off.
    CO_ASSERT_LOGGED(s, Level::INFO, prefix + "Controller connected, receivePrompts = true");
    const Sent sent4 = {{"type", "stopBackend"}, {"channelId", "ch-9"}};
    co_await Sockets::send(*peer, sent4);
    const auto answer = co_await stopped->Await();
    EXPECT_EQ(answer, "ch-9");
    const auto session = s.registry->get(id);
    auto deployed = [](const session::RemDevSessionState& state) { return std::holds_alternative<session::session_state::Deployed>(state); };
    // The next commands depend on the deployed state: only then is the cancel rejected as finished
    // and the prompt answer ignored because the client owns the connection. Sent earlier, they
    // could take another path.
    co_await session->state().Watch().First(deployed);
    // A prompt answer while the client owns the SSH connection, a cancel of a finished deployment, an
    // unknown command: each is only logged, and the socket stays open for the next one.
    const Sent sent5 = {{"type", "authResponse"}, {"response", {{"promptId", "p1"}, {"answer", {{"type", "auth"}, {"action", "answer"}, {"value", kPlantedAnswer}}}}}};
    co_await Sockets::send(*peer, sent5);
    const Sent sent6 = {{"type", "cancel"}};
    co_await Sockets::send(*peer, sent6);
    const Sent sent7 = {{"type", "restart"}, {"hard", true}};
    co_await Sockets::send(*peer, sent7);
    // The last of the three commands. They are carried out in order, so once it is logged the two
    // lines below must already be there and need no wait.
    CO_ASSERT_LOGGED(s, Level::WARN, prefix + R"(Unknown control command: Unknown(data={"type":"restart","hard":true}))");
    EXPECT_TRUE(s.hasLine(Level::WARN, "Ignoring an SSH prompt answer: the client owns the connection"));
    EXPECT_TRUE(s.hasLine(Level::INFO, prefix + "Cancel not applied: Rejected(reason=The deployment has finished)"));
    for (const auto& line : s.logs->allText()) EXPECT_EQ(line.find(kPlantedAnswer), std::string::npos) << line;

    // The session's close ends the socket from the daemon's side.
    co_await session->close(nullptr);
    // Nothing has been read from this peer before, so the empty list covers its whole life: none
    // of the commands got a reply, and neither did the close.
    const auto messages = co_await Sockets::readAll(*peer);
    EXPECT_TRUE(messages.empty());
    CO_ASSERT_LOGGED(s, Level::INFO, prefix + "Controller disconnected");
  });
}

TEST(RemDevControlSocket, ANonBooleanPromptFlagClosesTheSocketWithAnInternalError) {
  WithSockets([](Sockets& s) -> Task<void> {
    Question question{"only_stop"};
    s.runner->script = asking(question);
    const std::string id = co_await s.startSession(s.registerHandle());
    // "yes" is not taken for a boolean, though "TRUE" is. The attempt has a question ready, so the
    // empty message list means something.
    auto peer = co_await s.connect("/rem-dev/deployment/" + id + "/control?receiveSshPrompts=yes");
    const auto messages = co_await Sockets::readAll(*peer);
    EXPECT_TRUE(messages.empty()) << "no event, not even the pending question";
    EXPECT_TRUE(peer->closedByPeer());
    EXPECT_EQ(static_cast<int>(peer->closeReason().code), 1011);
    // The reason carries both the parameter's name and the value that was given.
    EXPECT_EQ(peer->closeReason().reason, "IllegalStateException: Parameter 'receiveSshPrompts' must be a boolean, but was 'yes'");
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::sockets_test
