// The session manager over a running kernel: restore after a restart with the surviving SSH processes,
// the drop of an idle session and the clean-up of its uploaded archive on a stepped clock.

#include "daemon/remdev/session/tests/manager_fixture.h"

#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/openssh_process.h"
#include "daemon/remdev/agentlink/tests/shell_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
using namespace testing;
namespace ssh = app::daemon::endpoints::ssh;
using app::logger::Level;

// Runs the session manager in a fixture with stored entities, a scripted runner, an archive agent
// with preset answers and a clock that records its pauses, and checks restore, drop and archive
// deletion. Tests that stand for a restart first store entities, then call restore or start a
// clean-up, and last compare the registry, the database, the captured log or the agent's call
// count. Stored sessions, tracked processes and agent answers must be in place before the manager
// is called. Where a clean-up starts from a stored entity, that entity goes last, so its absence
// shows that the clean-up has ended.
TEST(RemDevSessionManager, RestoreBringsBackWhatIsWorthItAndCleansUpThePendingArchive) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    // The first two sessions have neither a request nor a channel, so restore deletes their
    // entities instead of registering them, whether the stored state was created or failed.
    const std::string gone = co_await StoredBeforeRestart("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, "created", std::nullopt);
    const std::string failedBare = co_await StoredBeforeRestart("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", std::nullopt, "failed", std::nullopt);
    const std::string channelOnly = co_await StoredBeforeRestart("cccccccccccccccccccccccccccccccc", std::nullopt, "deployed", "ch-1");
    const std::string deploying = co_await StoredBeforeRestart("dddddddddddddddddddddddddddddddd", TestDeployment(), "deploying", "ch-2");
    // The third value marks the clean-up as pending and the last one says since when. A session
    // stored with this mark is not registered again, while the unmarked upload state further down
    // comes back together with its session.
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
    // A channel alone makes a session worth restoring. As no request was stored with it, the build
    // number and the stages come back empty.
    const RemDevSessionState deployed = Deployed{"ch-1", std::nullopt, std::nullopt};
    EXPECT_EQ(restoredChannel->state().Get(), deployed);

    const auto restoredDeploying = f.registry->get(deploying);
    CO_ASSERT_TRUE(restoredDeploying);
    // A stored deploying state does not come back as a running attempt: the session starts again
    // from Created and keeps its old channel aside, for the attempt that a later connection
    // starts.
    EXPECT_EQ(restoredDeploying->state().Get(), RemDevSessionState(Created{}));
    EXPECT_EQ(restoredDeploying->restoredChannelId(), "ch-2");
    EXPECT_NE(restoredDeploying->connectionHandle(), "");
    EXPECT_NO_THROW(f.connections->get(restoredDeploying->connectionHandle()));
    EXPECT_TRUE(f.runner->started.IsEmpty());  // no attempt until a client or controller comes

    EXPECT_EQ(f.registry->get(withUpload)->archiveUploadState(), kept);

    // The dropped session is not registered; its clean-up task deletes the archive, then the entity.
    EXPECT_EQ(f.registry->get(dropped), nullptr);
    // The clean-up goes on in its own task after restore has returned, so the test has to wait for
    // the entity to vanish before it counts the agent's calls.
    std::function<bool()> cleaned = [&] { return RemDevSessionEntity::findById(dropped) == nullptr; };
    co_await app::keychain::awaitDatabase(cleaned);
    EXPECT_EQ(f.archiveAgent->calls, 1);

    // The first connection to the restored Created session resumes it with its channel, once.
    auto attach = [&](RemDevSessionPtr s) -> rt::Task<int> {
      // Receiving here takes the attempt that the connection itself started; the check for an
      // empty queue after the connection then shows that no second one was begun.
      const auto attempt = co_await f.runner->started.Receive();
      EXPECT_TRUE(attempt->resumed());
      EXPECT_EQ(attempt->channelId().Get(), "ch-2");
      co_await f.manager->resume(s);  // a second connection while the attempt runs starts nothing
      // The attempt is released only after the second resume, so that call is made while the
      // attempt is still running.
      f.runner->release(attempt);
      co_return 7;
    };
    // The callback's result comes back in an optional: 7 for the registered session, and nullopt
    // for the id that restore deleted.
    const std::optional<int> served = co_await f.manager->withClientConnection<int>(deploying, attach);
    EXPECT_EQ(served, 7);
    EXPECT_TRUE(log.has(Level::INFO, "[" + deploying + "] First connection to a restored session; resuming the deployment"));
    EXPECT_TRUE(f.runner->started.IsEmpty());
    const std::optional<int> none = co_await f.manager->withClientConnection<int>(gone, attach);
    EXPECT_EQ(none, std::nullopt);
  });
}

// A session whose restore fails once its connection is open gives that connection back; the other
// sessions are restored all the same.
TEST(RemDevSessionManager, ARestoreThatFailsAfterItsConnectionOpenedGivesTheConnectionBack) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const BackendArchiveUploadState pending{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b70/ide.tar.gz", true, true, f.clock->now()};
    // Both ways a restored session takes its connection: as a live session, and for the clean-up alone.
    const std::string failingLive = co_await StoredBeforeRestart("f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1", TestDeployment(), "deployed", "ch-1");
    const std::string failingCleanup =
        co_await StoredBeforeRestart("f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2", TestDeployment(), "deployed", "ch-2", pending);
    const std::string restored = co_await StoredBeforeRestart("a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0", TestDeployment(), "deployed", "ch-3");
    std::map<std::string, std::string> handles;  // session id -> the connection its restore opened
    *f.beforeAdoption = [&](const std::string& id, const std::string& handle) {
      // The handle is recorded before the throw, so the test can look up the connection of a
      // session that never reached the registry.
      handles[id] = handle;
      if (id != restored) throw quill::util::IllegalStateException("The session could not take its connection");
    };

    co_await f.manager->restore();

    // Three handles show that the hook ran for each stored session: the failures came after the
    // connections were opened, and none of them stopped the rest of the restore.
    CO_ASSERT_TRUE(handles.size() == 3);
    for (const std::string& id : {failingLive, failingCleanup}) {
      EXPECT_EQ(f.registry->get(id), nullptr) << id;
      // Looking up a handle that is no longer registered throws, which is how the test sees that
      // the connection was given back. The restored session below is the counterpart, whose handle
      // must still resolve.
      EXPECT_THROW(f.connections->get(handles[id]), quill::util::IllegalArgumentException) << id;
      EXPECT_TRUE(log.has(Level::WARN, "[" + id + "] Error restoring the session")) << id;
    }
    const auto session = f.registry->get(restored);
    CO_ASSERT_TRUE(session);
    EXPECT_EQ(session->connectionHandle(), handles[restored]);
    EXPECT_NO_THROW(f.connections->get(handles[restored]));
    EXPECT_FALSE(log.has(Level::WARN, "[" + restored + "] Error restoring the session"));
  });
}

// The SSH process a session ran its agent through, still running after the restart: tracked again.
rt::Task<std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess>> SurvivingProcess(ManagerFixture& f, const std::string& id) {
  const app::daemon::openssh::impl::ProcessDescription description{app::daemon::remdev::testing::idleCommand(), {}, false};
  auto process = std::make_shared<app::daemon::openssh::impl::OpenSshProcess>(id, description.command, nullptr, std::nullopt, description,
                                                                               std::nullopt, f.scope, std::vector<std::string>{});
  // Restore finds the process through the id stored with the session, so the id given here must be
  // the one later passed to StoredConnection.
  co_await f.tracker->trackProcessAcrossRestarts("before-restart", process);
  co_return process;
}

// Gives a stored session its process id and a connection-details secret; the secret's value is there
// only when given (after a restart the keychain has to deliver it).
rt::Task<void> StoredConnection(const std::string& id, const std::string& processId, std::optional<agent::AgentConnectionDetails> value) {
  // The process id and the secret are written in one change, so the stored session does not show
  // one without the other.
  co_await ChangeFuncs::change([&](const ChangeScope& s) {
    const auto entity = RemDevSessionEntity::findById(id);
    entity->setSshProcessId(s, processId);
    const auto& t = agent::AgentConnectionDetailsEntity::type();
    // The cast is unchecked; it holds because the entity is built from this very type.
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
  // No real wait is negative, so a warning with another cause fails the caller's check for at
  // least 0 instead of quietly lowering the sum.
  if (!std::regex_search(message, match, kWaited)) return -1;
  return std::stoll(match[1].str());
}

TEST(RemDevSessionManager, WithoutTheKeychainEachSurvivingProcessIsKilledWithinOneDeadlineForTheWholeRestore) {
  const char* kToken = "agent-token-PLANTED-restore-6d1f";
  // Handed to WithManager as its last argument. It must stay short, since the test really waits
  // for it, and it is also the upper bound for the sum of the waits below.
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
        // The process whose details could be read is still the same tracked object, so restore
        // took it over instead of replacing it.
        EXPECT_EQ(f.tracker->findProcess("proc-3"), keptProcess);
        // Restore leaves this process running, so the test has to end it and wait for it, as it
        // did for the two that restore killed.
        keptProcess->close(true);
        co_await keptProcess->awaitFinished();
      },
      deadline);
  // The whole list is compared in order: the first process is given up before the second wait
  // ends, and no other warning appears, so the third session logged none.
  EXPECT_EQ(log.messages(Level::WARN),
            (std::vector<std::string>{"Timed out waiting to fetch connection details", "Couldn't restore connection details, killing the old SSH process",
                                      "Timed out waiting to fetch connection details", "Couldn't restore connection details, killing the old SSH process"}));
  // One deadline for the whole restore: the second wait had only what the first one left.
  std::lock_guard lock(log.sink->mutex);
  // If the first wait uses the full 300 ms, the second has 0 ms left and the sum is 300. With a
  // fresh deadline for each session the sum would be 600 and break the limit below.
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
  // The planted token is distinctive enough for a plain text search, and records of each level are
  // searched in their rendered form, not just the warnings.
  for (const auto& record : log.sink->records) EXPECT_EQ(app::logger::toString(record).find(kToken), std::string::npos) << app::logger::toString(record);
}

// Both sessions start on the same target with the same request, and only the second has an upload
// state. The first therefore loses its entity without a call to the agent, while the second needs
// one successful deletion before its entity goes.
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
    // The clean-up is not marked as pending here, so it is drop that has to begin it.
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

// The week passes on the fixture's clock, which keeps a list of the pauses asked for, so the
// schedule can be checked without real waiting.
TEST(RemDevSessionManager, ArchiveCleanUpPausesGrowAndGivesUpAfterAWeek) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    const int64_t since = f.clock->now();
    const BackendArchiveUploadState pending{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b65/ide.tar.gz", true, true, since};
    const std::string id = co_await StoredBeforeRestart("12121212121212121212121212121212", TestDeployment(), "deployed", "ch", pending);
    // The last answer repeats once the list is used up: the first call finds the agent
    // unreachable, and the later ones get "not deleted". This is why the second warning is counted
    // as the number of pauses minus one.
    f.archiveAgent->answers = {ArchiveAgent::Answer::kUnreachable, ArchiveAgent::Answer::kNotDeleted};
    co_await f.manager->deleteBackendArchive(id, handle, pending.path);

    EXPECT_FALSE(co_await EntityExists(id));
    const auto& pauses = f.clock->pauses;
    CO_ASSERT_TRUE(pauses.size() >= 8);
    // The pause doubles from one minute: 1, 2, 4, 8, 16, 32. The next would be 64 minutes and is
    // capped at one hour, which is still the length of the last one.
    EXPECT_EQ(pauses[0], std::chrono::minutes(1));
    EXPECT_EQ(pauses[1], std::chrono::minutes(2));
    EXPECT_EQ(pauses[5], std::chrono::minutes(32));
    EXPECT_EQ(pauses[6], std::chrono::hours(1));
    EXPECT_EQ(pauses.back(), std::chrono::hours(1));
    std::chrono::milliseconds waited(0);
    for (const auto& p : pauses) waited += p;
    // The six doubling pauses take 63 minutes, and 167 hourly ones bring the sum to 168 hours and
    // 3 minutes. The limit is noticed only after a pause has ended, so the overrun can be anything
    // below one hour.
    EXPECT_GE(waited, std::chrono::hours(24 * 7));
    EXPECT_LT(waited, std::chrono::hours(24 * 7) + std::chrono::hours(1));
    // Each call is followed by one pause, so after the pause that passes the limit the clean-up
    // gives up without asking the agent again.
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

// When the stored session says its archive clean-up became pending.
rt::Task<std::optional<int64_t>> StoredPendingSince(std::string id) {
  co_return co_await ChangeFuncs::change([&](const ChangeScope&) -> std::optional<int64_t> {
    const auto entity = RemDevSessionEntity::findById(id);
    const auto upload = entity ? entity->archiveUploadState() : std::nullopt;
    // An empty result has three possible causes: the entity is gone, it has no upload state, or
    // its upload state has no start time. Callers that must tell them apart check the entity
    // first.
    return upload ? upload->cleanupPendingSinceMs : std::nullopt;
  });
}

// The first run fills in the missing start time and stores it, and the later runs count from
// there. Two runs of three days leave about one day for the third: 3 + 3 + 1 = 7.
TEST(RemDevSessionManager, APendingCleanUpStoredWithoutItsStartGivesUpAWeekAfterTheFirstStartThatSawIt) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    // Stored by a daemon that did not yet keep the time.
    const BackendArchiveUploadState pending{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b66/ide.tar.gz", true, true, std::nullopt};
    const std::string id = co_await StoredBeforeRestart("56565656565656565656565656565656", TestDeployment(), "deployed", "ch", pending);
    f.archiveAgent->answers = {ArchiveAgent::Answer::kUnreachable};
    const int64_t firstStart = f.clock->now();
    // Two runs of the daemon, each stopped after three days with the archive still there.
    for (int run = 1; run <= 2; ++run) {
      // The stop is set before the clean-up is launched, because the clean-up is what moves the
      // clock forward and could otherwise run past the three days.
      const SteppedClock::Stop stopped = f.clock->stopAfter(std::chrono::hours(24 * 3));
      const rt::JobPtr cleanup = f.scope.Launch([&]() -> rt::Task<void> { co_await f.manager->deleteBackendArchive(id, handle, pending.path); });
      co_await stopped->Await();
      // The task must have ended before the checks and before the next run, or two clean-ups would
      // work on the same entity and clock. The lambda also refers to local variables, which have
      // to outlive it.
      co_await rt::CancelAndJoin(cleanup);
      EXPECT_TRUE(co_await EntityExists(id)) << run;
      // On the second run this shows that a stored start time is kept and not replaced by the time
      // of the new run.
      EXPECT_EQ(co_await StoredPendingSince(id), firstStart) << run;
    }
    // The third run gives up one week after the first start, not one week after its own.
    co_await f.manager->deleteBackendArchive(id, handle, pending.path);
    EXPECT_FALSE(co_await EntityExists(id));
    const auto pendingFor = std::chrono::milliseconds(f.clock->now() - firstStart);
    EXPECT_GE(pendingFor, std::chrono::hours(24 * 7));
    EXPECT_LT(pendingFor, std::chrono::hours(24 * 7) + std::chrono::hours(1));
    EXPECT_TRUE(log.has(Level::WARN, "[" + id + "] Giving up deleting the uploaded backend archive after 7 days; it stays on devbox at " +
                                         pending.path));
  });
}

// With no stored session left, the clean-up makes a single call without a pause, and the session
// is disposed of in the same way whichever of the three answers the agent gives.
TEST(RemDevSessionManager, DropOfASessionWhoseStoredSessionIsGoneUnregistersItAndTriesTheArchiveOnce) {
  for (const auto answer : {ArchiveAgent::Answer::kDeleted, ArchiveAgent::Answer::kNotDeleted, ArchiveAgent::Answer::kUnreachable}) {
    CapturedLog log;
    WithManager([&](ManagerFixture& f) -> rt::Task<void> {
      const deploy::StartTarget target = deploy::start_target::Ssh{f.registerHandle(), std::nullopt};
      const StartResult started = co_await f.manager->startDeployment(target, Request());
      const std::string id = std::get<start_result::Started>(started).deploymentId;
      const BackendArchiveUploadState upload{"/tmp/.rd-archive-0b7c3c7e-8a3e-4d4f-9a7e-1f2e3d4c5b67/ide.tar.gz", true, false, std::nullopt};
      co_await f.registry->get(id)->storeArchiveUploadState(upload);
      // The environment is deleted, and its sessions with it.
      co_await ChangeFuncs::change([&](const ChangeScope& s) { s.delete_(*RemDevSessionEntity::findById(id)->environment()); });
      // This guards the premise: if the session's entity were still stored, drop would take the
      // ordinary path with its retries and the checks below would test something else.
      CO_ASSERT_TRUE(!(co_await EntityExists(id)));
      f.archiveAgent->answers = {answer};

      co_await f.manager->drop(id);
      EXPECT_EQ(f.registry->get(id), nullptr);
      EXPECT_EQ(f.archiveAgent->calls, 1);
      EXPECT_TRUE(f.clock->pauses.empty());
      EXPECT_TRUE(log.has(Level::INFO, "[" + id + "] Session disposed"));
    });
  }
}

// The path is judged before the agent is asked, so there is no call and no pause, and the entity
// is deleted although the file stays where it is.
TEST(RemDevSessionManager, ARefusedArchivePathIsGivenUpAtOnce) {
  CapturedLog log;
  WithManager([&](ManagerFixture& f) -> rt::Task<void> {
    const std::string handle = f.registerHandle();
    // The pending time is the present, so the clean-up cannot be giving up because of its age; the
    // path is the only reason left.
    const BackendArchiveUploadState pending{"/etc/passwd", true, true, f.clock->now()};
    const std::string id = co_await StoredBeforeRestart("34343434343434343434343434343434", TestDeployment(), "deployed", "ch", pending);
    co_await f.manager->deleteBackendArchive(id, handle, pending.path);
    EXPECT_FALSE(co_await EntityExists(id));
    EXPECT_EQ(f.archiveAgent->calls, 0);
    EXPECT_TRUE(f.clock->pauses.empty());
    EXPECT_TRUE(log.has(Level::WARN, "[" + id + "] The uploaded backend archive path is refused, so it is not deleted; it stays on devbox at /etc/passwd"));
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
