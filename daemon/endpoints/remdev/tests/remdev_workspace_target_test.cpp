// Deployments started on a stored workspace, whose SSH connection the daemon opens and owns, over the
// real session manager, target resolver and prompt bridges: what the prepare-and-launch socket reports
// before the states, the prompts of that connection on every socket of the session and their answers, the
// workspaces that are missing or not on an SSH host, the REST start with its connection settings, and
// the retries the REST area answers (a session restored without its request included).

#include "daemon/endpoints/remdev/tests/sockets_fixture.h"

#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/remdev/session/session_entity.h"
#include "kernel/transactor/change_funcs.h"

#include <set>

namespace app::daemon::endpoints::remDev::server::sockets_test {
namespace {

using app::logger::Level;

Sent startOn(Sent target) {
  return {{"type", "start"},           {"toolId", "IU"},       {"buildNumber", "241.1"}, {"frontendEelRoot", nullptr},
          {"larkLightMode", nullptr}, {"target", target}, {"forceRequestedBuild", nullptr}};
}
Sent workspaceStart(const std::string& workspaceId) {
  return startOn({{"type", "workspace"}, {"workspaceId", workspaceId}, {"connectionTimeoutMillis", 5000}});
}
Sent sshStart(const std::string& handle) {
  return startOn({{"type", "ssh"}, {"connectionHandle", handle}, {"projectPath", "/home/dev/project"}});
}

const json kBoxInfo = {{"type", "environmentInfo"}, {"info", {{"type", "ssh"}, {"userName", "ann"}, {"hostName", "box"}, {"port", 2222}}}};
const json kAsk = {{"type", "ask"}, {"scenario", "update_or_install"}, {"ideName", "Velmora IDE"}, {"buildNumber", "241.1"}};
const json kFinished = {{"type", "finished"}, {"buildNumber", "241.1"}, {"channelId", "ch-1"}};

json keyOf(const std::string& handle) { return {{"type", "deployment-key"}, {"connectionHandle", handle}, {"toolId", "IU"}}; }

// Asks the controller a question and finishes on ch-1 once it is decided.
AttemptScript askThenFinish() {
  return [](std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
    co_await session->controlChannel().ask("update_or_install", "Velmora IDE", "241.1");
    attempt->publish(finishedState());
    co_await rt::AwaitCancellation();
  };
}

// Finishes on ch-1 once the test lets it.
AttemptScript finishWhen(std::shared_ptr<rt::CompletableDeferred<void>> allowed) {
  return [allowed](std::shared_ptr<deploy::AttemptSession>, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
    co_await allowed->Await();
    attempt->publish(finishedState());
    co_await rt::AwaitCancellation();
  };
}

std::set<std::string> sessionIds(const Sockets& s) {
  std::set<std::string> ids;
  for (const auto& [id, session] : *s.registry->sessions().Get()) ids.insert(id);
  return ids;
}

// The one session that is not among `before`.
session::RemDevSessionPtr newSession(const Sockets& s, const std::set<std::string>& before) {
  for (const auto& [id, session] : *s.registry->sessions().Get()) {
    if (!before.count(id)) return session;
  }
  return nullptr;
}

Task<std::string> startOnWorkspace(Sockets& s, std::string workspaceId) {
  deploy::RemDevDeploymentRequest request;
  request.toolId = "IU";
  request.buildNumber = "241.1";
  const deploy::StartTarget target = deploy::start_target::Workspace{std::move(workspaceId), 5000, std::nullopt};
  const session::StartResult result = co_await s.manager->startDeployment(target, request);
  co_return std::get<session::start_result::Started>(result).deploymentId;
}

// Reads until a message of type `type`; the messages before it are dropped. Null when the socket ended.
Task<json> readUntil(WsPeer& peer, const std::string& type) {
  while (true) {
    json next = co_await Sockets::read(peer);
    if (next.is_null() || next.value("type", "") == type) co_return next;
  }
}

TEST(RemDevWorkspaceTarget, PrepareAndLaunchReportsTheEnvironmentOfAWorkspaceThenTheKeyOfTheConnectionItOpened) {
  struct Case {
    bool workspace;
    std::string query;
    bool key;
  };
  const std::vector<Case> cases = {
      {true, "", false}, {true, "?reportDeploymentKey=false", false}, {true, "?reportDeploymentKey=true", true},
      {false, "", false}, {false, "?reportDeploymentKey=true", true},
  };
  WithSockets([&](Sockets& s) -> Task<void> {
    s.runner->script = askThenFinish();
    const std::string workspaceId = co_await Sockets::sshWorkspace();
    for (const auto& c : cases) {
      const std::string label = (c.workspace ? "workspace" : "ssh") + c.query;
      const std::string clientHandle = s.registerHandle();
      const auto before = sessionIds(s);
      auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide" + c.query);
      const Sent start = c.workspace ? workspaceStart(workspaceId) : sshStart(clientHandle);
      co_await Sockets::send(*peer, start);
      std::vector<json> messages;
      for (json next = co_await Sockets::read(*peer); next != kAsk && !next.is_null(); next = co_await Sockets::read(*peer)) messages.push_back(next);
      const auto session = newSession(s, before);
      CO_ASSERT_TRUE(session);
      const std::string handle = session->connectionHandle();
      std::vector<json> expected;
      if (c.workspace) expected.push_back(kBoxInfo);
      if (c.key) expected.push_back(keyOf(handle));
      EXPECT_EQ(messages, expected) << label;
      const Sent decision = {{"type", "decision"}, {"decision", "update"}};
      co_await Sockets::send(*peer, decision);
      const auto rest = co_await Sockets::readAll(*peer);
      EXPECT_EQ(rest, std::vector<json>{kFinished}) << label;

      if (!c.workspace) {
        EXPECT_EQ(handle, clientHandle) << label;
        continue;
      }
      // The daemon opened a connection of its own to the workspace's host, with the start's timeout.
      EXPECT_NE(handle, clientHandle) << label;
      const auto opened = s.connections->get(handle).connectionInfo;
      EXPECT_EQ(opened.host, "box");
      EXPECT_EQ(opened.userName, "ann");
      EXPECT_EQ(opened.port, 2222);
      EXPECT_EQ(opened.connectionTimeoutMillis, 5000);
      EXPECT_EQ(opened.sshExecutablePath, std::nullopt);
      EXPECT_NE(s.prompts->get(handle), nullptr) << "the daemon answers the prompts of the connection it opened";
      const auto deployment = session->deployment();
      CO_ASSERT_TRUE(deployment);
      EXPECT_EQ(deployment->projectPath, "/home/ann/project");
      EXPECT_EQ(deployment->customSshExecutable, std::nullopt);
    }
  });
}

TEST(RemDevWorkspaceTarget, EverySocketOfAWorkspaceSessionRelaysItsConnectionsPromptAndItsAnswerCompletesIt) {
  const std::vector<std::string> routes = {"prepare-and-launch", "/control", "/control?receiveSshPrompts=true", "client-connection"};
  WithSockets([&](Sockets& s) -> Task<void> {
    const std::string workspaceId = co_await Sockets::sshWorkspace();
    int n = 0;
    for (const auto& route : routes) {
      auto allowed = std::make_shared<rt::CompletableDeferred<void>>();
      s.runner->script = finishWhen(allowed);
      const auto before = sessionIds(s);
      std::unique_ptr<WsPeer> peer;
      if (route == "prepare-and-launch") {
        peer = co_await s.connect("/rem-dev/prepare-and-launch-ide");
        const Sent start = workspaceStart(workspaceId);
        co_await Sockets::send(*peer, start);
        const json info = co_await Sockets::read(*peer);
        EXPECT_EQ(info, kBoxInfo);
      } else {
        const std::string id = co_await startOnWorkspace(s, workspaceId);
        const std::string target = route == "client-connection" ? "/rem-dev/client-connection/" + id : "/rem-dev/deployment/" + id + route;
        peer = co_await s.connect(target);
      }
      const auto session = newSession(s, before);
      CO_ASSERT_TRUE(session);
      const auto handler = s.prompts->get(session->connectionHandle());
      CO_ASSERT_TRUE(handler);
      const std::string promptId = "p" + std::to_string(++n);
      const ssh::ws::PromptRequest question = ssh::ws::prompt_request::PasswordPrompt{promptId, "ann@box's password:", "box"};
      rt::Deferred<std::optional<ssh::ws::PromptAnswer>> answered = s.scope.Async(
          [handler, promptId, question]() -> Task<std::optional<ssh::ws::PromptAnswer>> { co_return co_await handler->handlePromptRequest(promptId, question); });
      const json request = co_await readUntil(*peer, "authRequest");
      EXPECT_EQ(request, json({{"type", "authRequest"},
                               {"event",
                                {{"type", "prompt_request"},
                                 {"request", {{"promptId", promptId}, {"originalPrompt", "ann@box's password:"}, {"host", "box"}, {"type", "password"}}}}}}))
          << route;
      const Sent answer = {{"type", "authResponse"},
                           {"response", {{"promptId", promptId}, {"answer", {{"type", "auth"}, {"action", "answer"}, {"value", kPlantedAnswer}}}}}};
      co_await Sockets::send(*peer, answer);
      const auto got = co_await answered.Await();
      EXPECT_EQ(got, std::optional<ssh::ws::PromptAnswer>(ssh::ws::prompt_answer::AuthAnswer{"answer", std::string(kPlantedAnswer)})) << route;
      allowed->Complete();
      if (route == "prepare-and-launch") {
        const auto rest = co_await Sockets::readAll(*peer);
        EXPECT_EQ(rest, std::vector<json>{kFinished});
      } else {
        co_await Sockets::close(*peer);
      }
    }
    EXPECT_FALSE(s.hasLine(Level::WARN, "Ignoring an SSH prompt answer: the client owns the connection"));
    for (const auto& line : s.logs->allText()) EXPECT_EQ(line.find(kPlantedAnswer), std::string::npos) << line;
  });
}

TEST(RemDevWorkspaceTarget, AControllerWithoutPromptsGetsOnlyTheQuestionYetItsPromptAnswerStillCounts) {
  WithSockets([&](Sockets& s) -> Task<void> {
    auto asked = std::make_shared<rt::CompletableDeferred<void>>();
    s.runner->script = [asked](std::shared_ptr<deploy::AttemptSession> session, deploy::DeploymentAttemptPtr attempt) -> Task<void> {
      co_await asked->Await();
      co_await session->controlChannel().ask("update_or_install", "Velmora IDE", "241.1");
      attempt->publish(finishedState());
      co_await rt::AwaitCancellation();
    };
    const std::string id = co_await startOnWorkspace(s, co_await Sockets::sshWorkspace());
    const auto handler = s.prompts->get(s.registry->get(id)->connectionHandle());
    CO_ASSERT_TRUE(handler);
    const ssh::ws::PromptRequest question = ssh::ws::prompt_request::PasswordPrompt{"p1", "ann@box's password:", "box"};
    rt::Deferred<std::optional<ssh::ws::PromptAnswer>> answered =
        s.scope.Async([handler, question]() -> Task<std::optional<ssh::ws::PromptAnswer>> { co_return co_await handler->handlePromptRequest("p1", question); });
    auto peer = co_await s.connect("/rem-dev/deployment/" + id + "/control?receiveSshPrompts=false");
    CO_ASSERT_LOGGED(s, Level::INFO, "[" + id + "] Controller connected, receivePrompts = false");
    const Sent answer = {{"type", "authResponse"}, {"response", {{"promptId", "p1"}, {"answer", {{"type", "auth"}, {"action", "answer"}, {"value", "pw"}}}}}};
    co_await Sockets::send(*peer, answer);
    const auto got = co_await answered.Await();
    EXPECT_EQ(got, std::optional<ssh::ws::PromptAnswer>(ssh::ws::prompt_answer::AuthAnswer{"answer", std::string("pw")}));
    asked->Complete();
    const json first = co_await Sockets::read(*peer);
    EXPECT_EQ(first.value("type", ""), "ask") << first.dump() << ": the waiting prompt was not relayed to this controller";
  });
}

TEST(RemDevWorkspaceTarget, AWorkspaceThatIsMissingOrNotOnAnSshHostStartsNothingOnEitherRoute) {
  WithSockets([&](Sockets& s) -> Task<void> {
    auto local = [](const tendrildb::ChangeScope& scope) {
      return app::daemon::applications::larkspur::workspaces::LarkspurWorkspaceEntity::upsert(
                 scope, "/home/ann/local", "local", app::environments::LocalEnvironmentEntity::upsert(scope))
          ->id()
          ->Text();
    };
    const std::string localWorkspace = co_await quill::kernel::ChangeFuncs::change(local);
    const json notFound = {{"type", "error"}, {"error", {{"type", "workspaceNotFound"}}}};
    const json notOnSsh = {{"type", "error"},
                           {"error", {{"type", "generic"}, {"message", "Failed: The environment of a remote deployment must be an SSH environment"}}}};
    const json restNotFound = {{"type", "error"}, {"failure", {{"code", "workspace_not_found"}}}};
    // The REST start catches nothing: the failure reaches the endpoint runtime, which answers it.
    const json restNotOnSsh = "quill::util::TypeErrorException: The environment of a remote deployment must be an SSH environment";
    struct Case {
      std::string workspaceId;
      json socketAnswer;
      int restStatus;
      json restAnswer;
    };
    const std::vector<Case> cases = {
        {"not-a-uuid", notFound, 200, restNotFound},
        {"5f0c4a1e-8a39-4c55-9d5e-3a2b1c0d9e8f", notFound, 200, restNotFound},
        {"5f0c4a1e8a394c559d5e3a2b1c0d9e8f", notFound, 200, restNotFound},
        {localWorkspace, notOnSsh, 500, restNotOnSsh},
    };
    for (const auto& c : cases) {
      auto peer = co_await s.connect("/rem-dev/prepare-and-launch-ide?reportDeploymentKey=true");
      const Sent start = workspaceStart(c.workspaceId);
      co_await Sockets::send(*peer, start);
      const auto messages = co_await Sockets::readAll(*peer);
      EXPECT_EQ(messages, std::vector<json>{c.socketAnswer}) << c.workspaceId;
      const Sent body = {{"toolId", "IU"}, {"buildNumber", "241.1"}, {"target", {{"type", "workspace"}, {"workspaceId", c.workspaceId}}}};
      const auto [status, answer] = co_await s.post("/remDev/startDeployment", body);
      EXPECT_EQ(status, c.restStatus) << c.workspaceId;
      EXPECT_EQ(answer, c.restAnswer) << c.workspaceId;
    }
    EXPECT_TRUE(s.registry->sessions().Get()->empty());
    EXPECT_FALSE(s.runner->started.TryReceive().IsSuccess());
    EXPECT_EQ(s.lines(Level::ERROR).size(), 1u) << "only the socket's failed start is logged as an error";
  });
}

TEST(RemDevWorkspaceTarget, ARestStartOnAWorkspaceOpensItsConnectionWithTheTargetsSettings) {
  WithSockets([&](Sockets& s) -> Task<void> {
    std::string workspaceId = co_await Sockets::sshWorkspace();
    workspaceId.erase(std::remove(workspaceId.begin(), workspaceId.end(), '-'), workspaceId.end());
    const Sent body = {{"toolId", "IU"},
                       {"buildNumber", "241.1"},
                       {"target", {{"type", "workspace"}, {"workspaceId", workspaceId}, {"connectionTimeoutMillis", 7000}, {"customSshExecutable", "/opt/ssh"}}}};
    const auto [status, answer] = co_await s.post("/remDev/startDeployment", body);
    EXPECT_EQ(status, 200);
    const std::string id = answer.value("deploymentId", "");
    const std::string handle = answer.value("connectionHandle", "");
    EXPECT_EQ(answer, json({{"type", "success"},
                            {"deploymentId", id},
                            {"connectionHandle", handle},
                            {"environment", {{"hostName", "box"}, {"userName", "ann"}, {"port", 2222}}}}));
    const auto session = s.registry->get(id);
    CO_ASSERT_TRUE(session);
    EXPECT_EQ(session->connectionHandle(), handle);
    const auto opened = s.connections->get(handle).connectionInfo;
    EXPECT_EQ(opened.host, "box");
    EXPECT_EQ(opened.connectionTimeoutMillis, 7000);
    EXPECT_EQ(opened.sshExecutablePath, "/opt/ssh");
    EXPECT_NE(s.prompts->get(handle), nullptr);
    const auto deployment = session->deployment();
    CO_ASSERT_TRUE(deployment);
    EXPECT_EQ(deployment->projectPath, "/home/ann/project");
    EXPECT_EQ(deployment->connectionTimeoutMillis, 7000);
    EXPECT_EQ(deployment->customSshExecutable, "/opt/ssh");
    const auto attempt = co_await s.runner->started.Receive();
    EXPECT_FALSE(attempt->hasEnded());
  });
}

TEST(RemDevWorkspaceTarget, ARetryIsAnsweredByWhatTheSessionManagerFinds) {
  WithSockets([&](Sockets& s) -> Task<void> {
    // A session the previous run stored as deployed on ch-1 without its request, brought back as the
    // daemon's start-up does.
    const std::string bare = "0123456789abcdef0123456789abcdef";
    co_await quill::kernel::ChangeFuncs::change([&](const tendrildb::ChangeScope& scope) {
      const auto environment = app::environments::SshEnvironmentEntity::upsert(scope, std::string("ann"), "box", 2222, std::nullopt);
      deploy::ResolvedDeployment unused;
      unused.request.toolId = "IU";
      const auto entity = session::RemDevSessionEntity::new_(scope, bare, environment, unused);
      const auto& type = session::RemDevSessionEntity::type();
      tendrildb::ChangeScopeFuncs::set(scope, *entity, type.deployment, std::nullopt);
      tendrildb::ChangeScopeFuncs::set(scope, *entity, type.state, std::string("deployed"));
      tendrildb::ChangeScopeFuncs::set(scope, *entity, type.channelId, std::string("ch-1"));
    });
    co_await s.manager->restore();
    const auto restored = s.registry->get(bare);
    CO_ASSERT_TRUE(restored);
    CO_ASSERT_TRUE(!restored->deployment());
    const std::string started = co_await startOnWorkspace(s, co_await Sockets::sshWorkspace());
    const auto first = co_await s.runner->started.Receive();

    const std::vector<std::pair<std::string, json>> cases = {
        {bare, {{"type", "rejected"}, {"reason", "The session has no stored deployment request"}}},
        {"no-such-session", {{"type", "not_found"}}},
        {started, {{"type", "accepted"}}},
    };
    for (const auto& [id, expected] : cases) {
      const Sent body = {{"deploymentId", id}};
      const auto [status, answer] = co_await s.post("/remDev/retryDeployment", body);
      EXPECT_EQ(status, 200) << id;
      EXPECT_EQ(answer, expected) << id;
    }
    const auto second = co_await s.runner->started.Receive();
    EXPECT_NE(second, first) << "the accepted retry ran a new attempt";
    EXPECT_FALSE(s.runner->started.TryReceive().IsSuccess()) << "only the accepted retry started an attempt";
    EXPECT_TRUE(s.hasLine(Level::INFO, "[" + started + "] Retry requested"));
    EXPECT_FALSE(s.hasLine(Level::INFO, "[" + bare + "] Retry requested"));
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::sockets_test
