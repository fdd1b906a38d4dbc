// The session manager over a running kernel with the real SSH registries, target resolver, counters,
// control channels and status trackers: starts, retries, resumption, restore after a restart, the
// drop of an idle session and the clean-up of its uploaded archive on a stepped clock.

#include "daemon/remdev/session/session_manager.h"

#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/openssh_process.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/session/tests/session_kernel.h"

#include <gtest/gtest.h>

#include <regex>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
using namespace testing;
namespace ssh = app::daemon::endpoints::ssh;
namespace cr = deploy::command_result;
namespace le = ws::launch_error;
using app::logger::Level;

// What the tool agent answers to the deletion of an archive, one answer per attempt, recorded.
struct ArchiveAgent {
  enum class Answer { kDeleted, kNotDeleted, kUnreachable };
  std::mutex mutex;
  std::vector<Answer> answers;  // the last one repeats
  int calls = 0;
  Answer next() {
    std::lock_guard lock(mutex);
    const Answer answer = answers[std::min<size_t>(calls, answers.size() - 1)];
    ++calls;
    return answer;
  }
};

// A stepped wall clock: every pause moves it on by the pause and is recorded.
struct SteppedClock {
  std::mutex mutex;
  int64_t nowMs = 1'800'000'000'000;
  std::vector<std::chrono::milliseconds> pauses;
  int64_t now() {
    std::lock_guard lock(mutex);
    return nowMs;
  }
  void pause(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    pauses.push_back(d);
    nowMs += d.count();
  }
};

struct ManagerFixture {
  rt::Scope scope;
  std::shared_ptr<ssh::SshConnectionRegistry> connections = std::make_shared<ssh::SshConnectionRegistry>();
  std::shared_ptr<ssh::WebSocketPromptHandlerRegistry> prompts = std::make_shared<ssh::WebSocketPromptHandlerRegistry>();
  std::shared_ptr<RemDevSessionRegistry> registry = std::make_shared<RemDevSessionRegistry>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ArchiveAgent> archiveAgent = std::make_shared<ArchiveAgent>();
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  // When set, the tool agent cannot be deployed for any connection.
  std::shared_ptr<std::atomic<bool>> agentFails = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RemDevSessionManager> manager;

  std::shared_ptr<ssh::SshProcessTracker> tracker;

  explicit ManagerFixture(rt::Scope s, std::chrono::milliseconds restoreDeadline = std::chrono::seconds(30)) : scope(std::move(s)) {
    auto sessions = registry;
    auto resolver = std::make_shared<deploy::DeploymentTargetResolver>(
        connections, prompts, [sessions](const app::ids::EnvironmentIdPtr& environment) -> std::optional<std::string> {
          const auto found = sessions->findWithConnectedClient(environment);
          if (!found) return std::nullopt;
          return found->connectionHandle();
        });
    auto agent = archiveAgent;
    deploy::TemporaryBackendArchiveCleaner::WithAgentClient cleanerClient =
        [agent](std::string, std::string, deploy::TemporaryBackendArchiveCleaner::AgentBlock) -> rt::Task<bool> {
      switch (agent->next()) {
        case ArchiveAgent::Answer::kDeleted:
          co_return true;
        case ArchiveAgent::Answer::kNotDeleted:
          co_return false;
        case ArchiveAgent::Answer::kUnreachable:
          break;
      }
      throw quill::util::IllegalStateException("ssh: connect to host devbox port 22: Connection refused");
    };
    RemDevSessionManager::Parts parts;
    parts.scope = scope;
    parts.registry = registry;
    parts.targetResolver = resolver;
    parts.runner = runner;
    auto fails = agentFails;
    parts.withAgentClient = [fails](std::string, std::string, RemDevSessionManager::AgentConnectionPtr,
                                    std::function<rt::Task<void>(RemDevSessionManager::AgentClientPtr)>) -> rt::Task<void> {
      if (fails->load()) throw quill::util::IllegalStateException("The tool agent could not be deployed");
      rt::CompletableDeferred<void> never;  // otherwise the agent is never reached in these tests
      co_await never.Await();
    };
    parts.sshConnectionRegistry = connections;
    tracker = std::make_shared<ssh::SshProcessTracker>(std::make_shared<ssh::ProcessSocketManager>(scope), scope);
    parts.sshProcessTracker = tracker;
    parts.restoreDeadline = restoreDeadline;
    parts.archiveCleaner = std::make_shared<deploy::TemporaryBackendArchiveCleaner>(cleanerClient);
    parts.connectionGrace = std::chrono::seconds(60);
    auto c = clock;
    parts.wallClock = [c] { return c->now(); };
    parts.pause = [c](std::chrono::milliseconds d) -> rt::Task<void> {
      c->pause(d);
      co_return;
    };
    manager = RemDevSessionManager::create(std::move(parts));
  }

  std::string registerHandle() {
    app::daemon::openssh::ConnectionInfo info;
    info.host = "devbox";
    info.userName = "dev";
    info.port = 22;
    return connections->register_(info).connectionHandle;
  }
};

template <class F>
void WithManager(F body, std::chrono::milliseconds restoreDeadline = std::chrono::seconds(30)) {
  InSessionKernel([&](rt::Scope scope) -> rt::Task<void> {
    ManagerFixture fixture(scope, restoreDeadline);
    co_await body(fixture);
  });
}

RemDevDeploymentRequest Request(std::optional<std::string> build = "241.1") {
  RemDevDeploymentRequest r;
  r.toolId = "IU";
  r.buildNumber = std::move(build);
  return r;
}

rt::Task<bool> EntityExists(std::string id) {
  co_return co_await ChangeFuncs::change([&](const ChangeScope&) { return RemDevSessionEntity::findById(id) != nullptr; });
}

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

// Stores an entity as a daemon run before this one left it.
rt::Task<std::string> StoredBeforeRestart(std::string id, std::optional<ResolvedDeployment> deployment, std::optional<std::string> word,
                                          std::optional<std::string> channel,
                                          std::optional<BackendArchiveUploadState> upload = std::nullopt) {
  co_await ChangeFuncs::change([&](const ChangeScope& s) {
    auto env = app::environments::SshEnvironmentEntity::upsert(s, std::string("dev"), "devbox", 22, std::nullopt);
    auto entity = RemDevSessionEntity::new_(s, id, env, deployment.value_or(TestDeployment()));
    const auto& t = RemDevSessionEntity::type();
    if (!deployment) tendrildb::ChangeScopeFuncs::set(s, *entity, t.deployment, std::nullopt);
    tendrildb::ChangeScopeFuncs::set(s, *entity, t.state, word);
    tendrildb::ChangeScopeFuncs::set(s, *entity, t.channelId, channel);
    if (upload) entity->setArchiveUploadState(s, *upload);
  });
  co_return id;
}

TEST(RemDevSessionManager, RestoreBringsBackWhatIsWorthItAndCleansUpThePendingArchive) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string gone = co_await StoredBeforeRestart("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, "created", std::nullopt);
    const std::string failedBare = co_await StoredBeforeRestart("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", std::nullopt, "failed", std::nullopt);
    const std::string channelOnly = co_await StoredBeforeRestart("cccccccccccccccccccccccccccccccc", std::nullopt, "deployed", "ch-1");
    const std::string deploying = co_await StoredBeforeRestart("dddddddddddddddddddddddddddddddd", TestDeployment(), "deploying", "ch-2");
    const BackendArchiveUploadState pending{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b61/ide.tar.gz", true, true, f.clock->now()};
    const std::string dropped = co_await StoredBeforeRestart("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", TestDeployment(), "deployed", "ch-3", pending);
    const BackendArchiveUploadState kept{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b62/ide.tar.gz", true, false, std::nullopt};
    const std::string withUpload = co_await StoredBeforeRestart("ffffffffffffffffffffffffffffffff", TestDeployment(), "failed", std::nullopt, kept);
    f.archiveAgent->answers = {ArchiveAgent::Answer::kDeleted};

    co_await f.manager->restore();

    EXPECT_EQ(f.registry->get(gone), nullptr);
    EXPECT_EQ(f.registry->get(failedBare), nullptr);
    EXPECT_FALSE(co_await EntityExists(gone));
    EXPECT_FALSE(co_await EntityExists(failedBare));
    EXPECT_TRUE(log.has(Level::INFO, "[" + gone + "] Deleting a stored session with no request and no channel"));

    const auto restoredChannel = f.registry->get(channelOnly);
    CO_ASSERT_TRUE(restoredChannel);
    const RemDevSessionState deployed = Deployed{"ch-1", std::nullopt, std::nullopt};
    EXPECT_EQ(restoredChannel->state().Get(), deployed);

    const auto restoredDeploying = f.registry->get(deploying);
    CO_ASSERT_TRUE(restoredDeploying);
    EXPECT_EQ(restoredDeploying->state().Get(), RemDevSessionState(Created{}));
    EXPECT_EQ(restoredDeploying->restoredChannelId(), "ch-2");
    EXPECT_NE(restoredDeploying->connectionHandle(), "");
    EXPECT_NO_THROW(f.connections->get(restoredDeploying->connectionHandle()));
    EXPECT_TRUE(f.runner->started.IsEmpty());  // no attempt until a client or controller comes

    EXPECT_EQ(f.registry->get(withUpload)->archiveUploadState(), kept);

    // The dropped session is not registered; its clean-up task deletes the archive, then the entity.
    EXPECT_EQ(f.registry->get(dropped), nullptr);
    std::function<bool()> cleaned = [&] { return RemDevSessionEntity::findById(dropped) == nullptr; };
    co_await app::keychain::awaitDatabase(cleaned);
    EXPECT_EQ(f.archiveAgent->calls, 1);

    // The first connection to the restored Created session resumes it with its channel, once.
    auto attach = [&](RemDevSessionPtr s) -> rt::Task<int> {
      const auto attempt = co_await f.runner->started.Receive();
      EXPECT_TRUE(attempt->resumed());
      EXPECT_EQ(attempt->channelId().Get(), "ch-2");
      co_await f.manager->resume(s);  // a second connection while the attempt runs starts nothing
      f.runner->release(attempt);
      co_return 7;
    };
    const std::optional<int> served = co_await f.manager->withClientConnection<int>(deploying, attach);
    EXPECT_EQ(served, 7);
    EXPECT_TRUE(log.has(Level::INFO, "[" + deploying + "] First connection to a restored session; resuming the deployment"));
    EXPECT_TRUE(f.runner->started.IsEmpty());
    const std::optional<int> none = co_await f.manager->withClientConnection<int>(gone, attach);
    EXPECT_EQ(none, std::nullopt);
  });
}

// The SSH process a session ran its agent through, still running after the restart: tracked again.
rt::Task<std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess>> SurvivingProcess(ManagerFixture& f, const std::string& id) {
  const app::daemon::openssh::impl::ProcessDescription description{{"sh", "-c", "exec tail -f /dev/null"}, {}, false};
  auto process = std::make_shared<app::daemon::openssh::impl::OpenSshProcess>(id, description.command, nullptr, std::nullopt, description,
                                                                               std::nullopt, f.scope, std::vector<std::string>{});
  co_await f.tracker->trackProcessAcrossRestarts("before-restart", process);
  co_return process;
}

// Gives a stored session its process id and a connection-details secret; the secret's value is there
// only when given (after a restart the keychain has to deliver it).
rt::Task<void> StoredConnection(const std::string& id, const std::string& processId, std::optional<agent::AgentConnectionDetails> value) {
  co_await ChangeFuncs::change([&](const ChangeScope& s) {
    const auto entity = RemDevSessionEntity::findById(id);
    entity->setSshProcessId(s, processId);
    const auto& t = agent::AgentConnectionDetailsEntity::type();
    auto secret = std::static_pointer_cast<const agent::AgentConnectionDetailsEntity>(
        t.tendrildb::EntityType::new_(s, [&](tendrildb::EntityBuilder::Target& b) {
          b.set(t.serviceId, agent::AgentConnectionDetailsEntity::kServiceId);
          b.set(t.accountId, id);
        }));
    if (value) secret->setSecret(s, *value);
    tendrildb::ChangeScopeFuncs::set(s, *entity, RemDevSessionEntity::type().connectionDetails,
                                     std::optional<app::keychain::KeychainSecretPtr>(secret));
  });
}

// The milliseconds a time-out warning says the wait had ("Timed out waiting for N ms").
int64_t WaitedMs(const app::logger::LogMessage& record) {
  static const std::regex kWaited("Timed out waiting for ([0-9]+) ms");
  std::smatch match;
  const std::string message = quill::util::MessageOf(record.cause);
  if (!std::regex_search(message, match, kWaited)) return -1;
  return std::stoll(match[1].str());
}

TEST(RemDevSessionManager, WithoutTheKeychainEachSurvivingProcessIsKilledWithinOneDeadlineForTheWholeRestore) {
  const char* kToken = "agent-token-PLANTED-restore-6d1f";
  const auto deadline = std::chrono::milliseconds(300);
  CapturedLog log;
  WithManager(
      [&](ManagerFixture& f) -> rt::Task<void> {
        const std::string first = co_await StoredBeforeRestart("c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1", TestDeployment(), "deployed", "ch-1");
        const std::string second = co_await StoredBeforeRestart("c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2", TestDeployment(), "deployed", "ch-2");
        const std::string kept = co_await StoredBeforeRestart("c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3", TestDeployment(), "deployed", "ch-3");
        auto firstProcess = co_await SurvivingProcess(f, "proc-1");
        auto secondProcess = co_await SurvivingProcess(f, "proc-2");
        auto keptProcess = co_await SurvivingProcess(f, "proc-3");
        // No keychain delivers the first two values; the third one's is there, with a token.
        co_await StoredConnection(first, "proc-1", std::nullopt);
        co_await StoredConnection(second, "proc-2", std::nullopt);
        const agent::AgentConnectionDetails details{"127.0.0.1", 45001, std::nullopt, std::nullopt, agent::SecretText{kToken}, 40999};
        co_await StoredConnection(kept, "proc-3", details);

        co_await f.manager->restore();

        // Both processes without details are killed; the sessions themselves come back without them.
        co_await firstProcess->awaitFinished();
        co_await secondProcess->awaitFinished();
        EXPECT_TRUE(f.registry->get(first) && f.registry->get(second) && f.registry->get(kept));
        EXPECT_EQ(f.tracker->findProcess("proc-3"), keptProcess);
        keptProcess->close(true);
        co_await keptProcess->awaitFinished();
      },
      deadline);
  EXPECT_EQ(log.messages(Level::WARN),
            (std::vector<std::string>{"Timed out waiting to fetch connection details", "Couldn't restore connection details, killing the old SSH process",
                                      "Timed out waiting to fetch connection details", "Couldn't restore connection details, killing the old SSH process"}));
  // One deadline for the whole restore: the second wait had only what the first one left.
  std::lock_guard lock(log.sink->mutex);
  int64_t waited = 0;
  int timeouts = 0;
  for (const auto& record : log.sink->records) {
    if (record.level != Level::WARN || record.message != std::optional<std::string>("Timed out waiting to fetch connection details")) continue;
    const int64_t ms = WaitedMs(record);
    EXPECT_GE(ms, 0) << quill::util::MessageOf(record.cause);
    waited += ms;
    ++timeouts;
  }
  EXPECT_EQ(timeouts, 2);
  EXPECT_LE(waited, deadline.count());
  for (const auto& record : log.sink->records) EXPECT_EQ(app::logger::toString(record).find(kToken), std::string::npos) << app::logger::toString(record);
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

TEST(RemDevSessionManager, DropDeletesTheEntityOrFirstTheArchive) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    const deploy::StartTarget target = deploy::start_target::Ssh{handle, std::nullopt};
    const RemDevDeploymentRequest request = Request();
    const StartResult plain = co_await f.manager->startDeployment(target, request);
    const StartResult uploaded = co_await f.manager->startDeployment(target, request);
    const std::string plainId = std::get<start_result::Started>(plain).deploymentId;
    const std::string uploadedId = std::get<start_result::Started>(uploaded).deploymentId;
    const BackendArchiveUploadState upload{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b69/ide.tar.gz", true, false, std::nullopt};
    co_await f.registry->get(uploadedId)->storeArchiveUploadState(upload);
    f.archiveAgent->answers = {ArchiveAgent::Answer::kDeleted};

    co_await f.manager->drop(plainId);
    EXPECT_EQ(f.registry->get(plainId), nullptr);
    EXPECT_FALSE(co_await EntityExists(plainId));
    EXPECT_TRUE(log.has(Level::INFO, "[" + plainId + "] No socket holds the session; dropping it"));
    EXPECT_TRUE(log.has(Level::INFO, "[" + plainId + "] Session disposed"));

    co_await f.manager->drop(uploadedId);
    EXPECT_EQ(f.archiveAgent->calls, 1);
    EXPECT_FALSE(co_await EntityExists(uploadedId));
    EXPECT_TRUE(log.has(Level::INFO, "[" + uploadedId + "] Session disposed"));
    co_await f.manager->drop(uploadedId);  // no longer registered: nothing happens
  });
}

TEST(RemDevSessionManager, ArchiveCleanUpPausesGrowAndGivesUpAfterAWeek) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    const int64_t since = f.clock->now();
    const BackendArchiveUploadState pending{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b65/ide.tar.gz", true, true, since};
    const std::string id = co_await StoredBeforeRestart("12121212121212121212121212121212", TestDeployment(), "deployed", "ch", pending);
    f.archiveAgent->answers = {ArchiveAgent::Answer::kUnreachable, ArchiveAgent::Answer::kNotDeleted};
    co_await f.manager->deleteBackendArchive(id, handle, pending.path);

    EXPECT_FALSE(co_await EntityExists(id));
    const auto& pauses = f.clock->pauses;
    CO_ASSERT_TRUE(pauses.size() >= 8);
    EXPECT_EQ(pauses[0], std::chrono::minutes(1));
    EXPECT_EQ(pauses[1], std::chrono::minutes(2));
    EXPECT_EQ(pauses[5], std::chrono::minutes(32));
    EXPECT_EQ(pauses[6], std::chrono::hours(1));
    EXPECT_EQ(pauses.back(), std::chrono::hours(1));
    std::chrono::milliseconds waited(0);
    for (const auto& p : pauses) waited += p;
    EXPECT_GE(waited, std::chrono::hours(24 * 7));
    EXPECT_LT(waited, std::chrono::hours(24 * 7) + std::chrono::hours(1));
    EXPECT_EQ(f.archiveAgent->calls, static_cast<int>(pauses.size()));
    const auto warnings = log.messages(Level::WARN);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "[" + id + "] Failed to delete the uploaded backend archive"), 1);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "[" + id + "] The tool agent did not delete the uploaded backend archive " + pending.path + " on devbox"),
              static_cast<long>(pauses.size()) - 1);
    EXPECT_TRUE(log.has(Level::WARN, "[" + id + "] Giving up deleting the uploaded backend archive after 7 days; it stays on devbox at " +
                                         pending.path));
  });
}

TEST(RemDevSessionManager, ARefusedArchivePathIsGivenUpAtOnce) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    const BackendArchiveUploadState pending{"/etc/passwd", true, true, f.clock->now()};
    const std::string id = co_await StoredBeforeRestart("34343434343434343434343434343434", TestDeployment(), "deployed", "ch", pending);
    co_await f.manager->deleteBackendArchive(id, handle, pending.path);
    EXPECT_FALSE(co_await EntityExists(id));
    EXPECT_EQ(f.archiveAgent->calls, 0);
    EXPECT_TRUE(f.clock->pauses.empty());
    EXPECT_TRUE(log.has(Level::WARN, "[" + id + "] The uploaded backend archive path is refused, so it is not deleted; it stays on devbox at /etc/passwd"));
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
