// The session manager over a running kernel with the real SSH registries, target resolver, counters,
// control channels and status trackers: starts, retries, the hold of a controller, the status streams
// and the connection details task.

#include "daemon/remdev/session/tests/manager_fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
using namespace testing;
namespace cr = deploy::command_result;
using app::logger::Level;

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) - lines.begin();
}

TEST(RemDevSessionManager, AStartOnAnUnknownHandleCreatesNothing) {
  WithManager([](ManagerFixture& f) -> rt::Task<void> {
    const deploy::StartTarget target = deploy::start_target::Ssh{"no-such-handle", std::nullopt};
    const RemDevDeploymentRequest request = Request();
    const StartResult result = co_await f.manager->startDeployment(target, request);
    const StartResult expected = start_result::ConnectionNotFound{"no-such-handle"};
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(f.registry->sessions().Get()->empty());
    const bool any = co_await ChangeFuncs::change([](const ChangeScope&) { return !RemDevSessionEntity::all().empty(); });
    EXPECT_FALSE(any);
  });
}

TEST(RemDevSessionManager, AResolvedStartMakesAStoredRegisteredSessionAndLaunchesItsAttempt) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    const deploy::StartTarget target = deploy::start_target::Ssh{handle, "/home/dev/p"};
    const RemDevDeploymentRequest request = Request(std::nullopt);
    const StartResult first = co_await f.manager->startDeployment(target, request);
    const StartResult second = co_await f.manager->startDeployment(target, request);
    const auto* started = std::get_if<start_result::Started>(&first);
    CO_ASSERT_TRUE(started);
    EXPECT_TRUE(std::regex_match(started->deploymentId, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(started->connectionHandle, handle);
    EXPECT_EQ(started->connectionInfo.host, "devbox");
    EXPECT_NE(std::get<start_result::Started>(second).deploymentId, started->deploymentId);
    const std::string id = started->deploymentId;
    const auto session = f.registry->get(id);
    CO_ASSERT_TRUE(session);
    EXPECT_TRUE(std::holds_alternative<Deploying>(session->state().Get()));
    const auto attempt = co_await f.runner->started.Receive();
    EXPECT_FALSE(attempt->resumed());
    EXPECT_EQ(attempt->deployment().projectPath, "/home/dev/p");
    const auto stored = co_await ChangeFuncs::change([&](const ChangeScope&) { return RemDevSessionEntity::findById(id)->deployment(); });
    EXPECT_EQ(stored, session->deployment());
    const auto info = log.messages(Level::INFO);
    const size_t created = IndexOf(info, "[" + id + "] Session created");
    const size_t deploying = IndexOf(info, "[" + id + "] Deployment started for IU null on " + handle);
    EXPECT_LT(created, deploying);
    EXPECT_LT(deploying, info.size());
    // A session made by a start is no longer Created: a connection resumes nothing.
    co_await f.manager->resume(session);
    EXPECT_EQ(log.messages(Level::INFO).size(), info.size());
  });
}

TEST(RemDevSessionManager, RetryAnswersByWhatTheRegistryHolds) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const CommandResult notFound = cr::NotFound{};
    const CommandResult accepted = cr::Accepted{};
    EXPECT_EQ(co_await f.manager->retry("ffffffffffffffffffffffffffffffff"), notFound);
    const std::string handle = f.registerHandle();
    const deploy::StartTarget target = deploy::start_target::Ssh{handle, std::nullopt};
    const RemDevDeploymentRequest request = Request();
    const StartResult result = co_await f.manager->startDeployment(target, request);
    const std::string id = std::get<start_result::Started>(result).deploymentId;
    const auto first = co_await f.runner->started.Receive();
    EXPECT_EQ(co_await f.manager->retry(id), accepted);
    const auto second = co_await f.runner->started.Receive();
    EXPECT_TRUE(second->resumed());
    EXPECT_TRUE(log.has(Level::INFO, "[" + id + "] Retry requested"));
    const auto session = f.registry->get(id);
    const auto dropped = std::make_exception_ptr(rt::CancellationException("Session " + id + " was dropped"));
    co_await session->close(dropped);
    EXPECT_EQ(co_await f.manager->retry(id), notFound);
    (void)first;
  });
}

TEST(RemDevSessionManager, AControllerHoldsTheSessionThroughItsControlChannelUntilTheCounterCloses) {
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string id = co_await StoredBeforeRestart("78787878787878787878787878787878", TestDeployment(), "created", std::nullopt);
    const std::string idle = co_await StoredBeforeRestart("89898989898989898989898989898989", TestDeployment(), "created", std::nullopt);
    co_await f.manager->restore();
    const auto session = f.registry->get(id);
    CO_ASSERT_TRUE(session);
    control::ControlEventSink sink = [](control::ControlEvent) -> rt::Task<void> { co_return; };
    auto steer = [](RemDevSessionPtr s) -> rt::Task<int> {
      EXPECT_EQ(s->connections()->count(), 1);
      EXPECT_EQ(s->connections()->clients(), 0);  // a controller is no thin client
      co_return 3;
    };
    const std::optional<int> steered = co_await f.manager->withControllerConnection<int>(id, sink, false, steer);
    EXPECT_EQ(steered, 3);
    const auto attempt = co_await f.runner->started.Receive();
    EXPECT_TRUE(attempt->resumed());
    EXPECT_EQ(session->connections()->count(), 0);

    // A counter closed for idleness refuses the connection and resumes nothing.
    const auto idleSession = f.registry->get(idle);
    CO_ASSERT_TRUE(idleSession);
    idleSession->connections()->close();
    const std::optional<int> refused = co_await f.manager->withControllerConnection<int>(idle, sink, false, steer);
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_EQ(idleSession->state().Get(), RemDevSessionState(Created{}));
    f.runner->release(attempt);
  });
}

TEST(RemDevSessionManager, StatusFollowsTheSessionOfItsIdAndProjectsAreMergedByEnvironment) {
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string id = "56565656565656565656565656565656";
    rt::Channel<BackendDeploymentState> statuses(rt::kUnlimited);
    auto collect = [&]() -> rt::Task<void> {
      co_await f.manager->status(id).Collect([&](BackendDeploymentState s) { statuses.TrySend(std::move(s)); });
    };
    const rt::JobPtr watcher = f.scope.Launch(collect, rt::Start::kUndispatched);
    const BackendDeploymentState idle = deploy::status::deployment_state::Idle{};
    EXPECT_EQ(co_await statuses.Receive(), idle);
    co_await StoredBeforeRestart(id, TestDeployment("7.7"), "created", std::nullopt);
    co_await f.manager->restore();
    const BackendDeploymentState preparing = deploy::status::deployment_state::Preparing{"7.7"};
    EXPECT_EQ(co_await statuses.Receive(), preparing);

    rt::Channel<RemDevSessionManager::OpenProjects> projects(rt::kUnlimited);
    auto collectProjects = [&]() -> rt::Task<void> {
      co_await f.manager->getOpenProjects().Collect([&](RemDevSessionManager::OpenProjects p) { projects.TrySend(std::move(p)); });
    };
    const rt::JobPtr projectWatcher = f.scope.Launch(collectProjects, rt::Start::kUndispatched);
    const auto first = co_await projects.Receive();
    CO_ASSERT_TRUE(first.size() == 1);
    EXPECT_TRUE(first[0].second.empty());
    f.registry->get(id)->backendStatus().Set(deploy::status::backend_status::Running{"tcp://x", {"/a", "/b"}});
    const auto running = co_await projects.Receive();
    EXPECT_EQ(running[0].second, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(running[0].first, f.registry->get(id)->environmentId()->value.text());
    watcher->Cancel();
    projectWatcher->Cancel();
  });
}

TEST(RemDevSessionManager, TheConnectionDetailsTaskLogsAFailureOnceAndEndsSilentlyWhenCancelled) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    f.agentFails->store(true);
    const rt::JobPtr failing = f.manager->connectAndPersistConnectionDetails("9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a", "handle-x", nullptr);
    co_await rt::Join(failing);
    f.agentFails->store(false);
    const rt::JobPtr waiting = f.manager->connectAndPersistConnectionDetails("9b9b9b9b9b9b9b9b9b9b9b9b9b9b9b9b", "handle-y", nullptr);
    waiting->Cancel();
    co_await rt::Join(waiting);
    EXPECT_EQ(log.messages(Level::ERROR), std::vector<std::string>{"Connection details persistence error"});
  });
}

TEST(RemDevSessionManager, LegacyStatusFollowsTheLatestSessionOfTheConnectionAndTool) {
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    rt::Channel<BackendDeploymentState> statuses(rt::kUnlimited);
    auto collect = [&]() -> rt::Task<void> {
      co_await f.manager->legacyStatus(handle, "IU").Collect([&](BackendDeploymentState s) { statuses.TrySend(std::move(s)); });
    };
    const rt::JobPtr watcher = f.scope.Launch(collect, rt::Start::kUndispatched);
    const BackendDeploymentState idle = deploy::status::deployment_state::Idle{};
    EXPECT_EQ(co_await statuses.Receive(), idle);
    const deploy::StartTarget target = deploy::start_target::Ssh{handle, std::nullopt};
    const RemDevDeploymentRequest older = Request("1.0");
    const RemDevDeploymentRequest newer = Request("2.0");
    const StartResult first = co_await f.manager->startDeployment(target, older);
    const BackendDeploymentState preparingOlder = deploy::status::deployment_state::Preparing{"1.0"};
    EXPECT_EQ(co_await statuses.Receive(), preparingOlder);
    const StartResult second = co_await f.manager->startDeployment(target, newer);
    const BackendDeploymentState preparingNewer = deploy::status::deployment_state::Preparing{"2.0"};
    EXPECT_EQ(co_await statuses.Receive(), preparingNewer);
    // As a drop does: the session closes (its status reads Idle), then leaves the registry.
    const std::string secondId = std::get<start_result::Started>(second).deploymentId;
    const auto dropped = std::make_exception_ptr(rt::CancellationException("Session " + secondId + " was dropped"));
    co_await f.registry->get(secondId)->close(dropped);
    EXPECT_EQ(co_await statuses.Receive(), idle);
    f.registry->remove(secondId);
    EXPECT_EQ(co_await statuses.Receive(), preparingOlder);
    watcher->Cancel();
    (void)first;
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
