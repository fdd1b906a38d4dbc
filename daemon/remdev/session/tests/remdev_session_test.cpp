// The live session over a running kernel: attempts that supersede each other, the fold of their
// progress, the stored states, cancel and close, adoption, the archive upload state and the backend side.

#include "daemon/remdev/session/tests/session_kernel.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

using namespace session_state;
using namespace testing;
namespace ds = deploy::status::deployment_state;
namespace bs = deploy::status::backend_status;
namespace cr = deploy::command_result;
namespace le = ws::launch_error;
using app::logger::Level;

bool isDeploying(const RemDevSessionState& s) { return std::holds_alternative<Deploying>(s); }
// Throws std::bad_variant_access for a state other than Deploying, so callers establish the
// alternative first.
DeploymentAttemptPtr attemptOf(const RemDevSessionState& s) { return std::get<Deploying>(s).attempt; }

// The test plays the runner's part. It takes both attempts from `started` and keeps the superseded
// one, so that it can publish on it after the second has taken over and see which progress reaches
// the session state.
TEST(RemDevSession, ANewAttemptSupersedesTheRunningOneAndItsLateProgressIsDropped) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    const auto session = co_await MakeSession(scope, runner, setup);
    EXPECT_TRUE(co_await session->startAttempt(false));
    const DeploymentAttemptPtr first = co_await runner->started.Receive();
    EXPECT_FALSE(first->resumed());
    EXPECT_TRUE(co_await session->startAttempt(true));
    // Read with no wait in between: when startAttempt returns true, the new attempt is already the
    // one in the state.
    const RemDevSessionState now = session->state().Get();
    // A gtest ASSERT contains a plain return, which a coroutine may not have, hence the co_ form.
    // It guards the std::get inside attemptOf.
    CO_ASSERT_TRUE(isDeploying(now));
    const DeploymentAttemptPtr second = attemptOf(now);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->resumed());
    // A new attempt starts at Preparing with the build number of the session's deployment, here
    // the default "241.1" of TestDeployment.
    EXPECT_EQ(std::get<Deploying>(now).progress, BackendDeploymentState(ds::Preparing{"241.1"}));
    EXPECT_EQ(co_await runner->started.Receive(), second);
    // Were this folded, the session would turn to Deployed on channel "late" while the second
    // attempt is still running.
    first->publish(ds::Finished{"241.1", "late", std::nullopt});
    const BackendDeploymentState installing = ds::InProgress{"ch-2", "IU", std::nullopt, "241.1", ws::daemon_channel_state::Installing{}, 0.5};
    second->channelStarted("ch-2");
    second->publish(installing);
    // The channel id and the progress are reported by two separate calls, so the wait asks for
    // both and passes over a state in which just one has arrived.
    const auto folded = co_await StateWhere(session, [](const RemDevSessionState& s) {
      return isDeploying(s) && std::get<Deploying>(s).channelId == std::optional<std::string>("ch-2") &&
             std::holds_alternative<ds::InProgress>(std::get<Deploying>(s).progress);
    });
    EXPECT_EQ(attemptOf(folded), second);
    EXPECT_EQ(std::get<Deploying>(folded).progress, installing);
    // The attempt ran on "ch-2" but finishes with "ch-finished"; the Deployed state has to take
    // the channel from the result.
    second->publish(ds::Finished{"241.1", "ch-finished", deploy::BackendDeployStages{}});
    const auto deployed = co_await StateWhere(session, [](const RemDevSessionState& s) { return std::holds_alternative<Deployed>(s); });
    EXPECT_EQ(std::get<Deployed>(deployed).channelId, "ch-finished");
    // The entity's word is awaited rather than read at once, because the state in memory may be
    // ahead of the stored one.
    co_await StoredWordBecomes(session, "deployed");
    // Publishing a result does not end ScriptedRunner::run; it stays suspended until this call or
    // a cancellation.
    runner->release(second);
  });
}

// The run returns after plain progress and no Finished, so the session itself has to supply the
// final state.
TEST(RemDevSession, AnAttemptThatEndsWithoutAResultFailsTheSessionAndIsStored) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment("241.7");
    const auto session = co_await MakeSession(scope, runner, setup);
    co_await session->startAttempt(false);
    const auto attempt = co_await runner->started.Receive();
    // InProgress is not a final state. Without the failure checked below, the session would be
    // left Deploying with nobody working on it.
    attempt->publish(ds::InProgress{"ch", "IU", std::nullopt, "241.7", ws::daemon_channel_state::Downloading{}, std::nullopt});
    runner->release(attempt);
    const auto failed = co_await StateWhere(session, [](const RemDevSessionState& s) { return std::holds_alternative<Failed>(s); });
    // The whole state is compared: the generic error with its fixed text, and the build "241.7"
    // carried over into the failure.
    EXPECT_EQ(failed, RemDevSessionState(Failed{le::GenericLaunchError{"The attempt ended without a result"}, "241.7", std::nullopt}));
    co_await StoredWordBecomes(session, "failed");
  });
}

// One session after another is put into a different state and cancelled. Created and Deploying
// accept and become Failed with Cancelled, Deployed rejects, and a closed session answers
// NotFound.
TEST(RemDevSession, CancelAnswersByState) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    const RemDevSessionState cancelled = Failed{le::Cancelled{}, "241.1", std::nullopt};
    const CommandResult accepted = cr::Accepted{};
    const CommandResult finished = cr::Rejected{"The deployment has finished"};
    const CommandResult notFound = cr::NotFound{};
    SessionSetup setup;
    setup.deployment = TestDeployment();

    // This session stays in Created, the default of SessionSetup. No attempt exists, yet cancel
    // still moves it to the cancelled failure.
    const auto created = co_await MakeSession(scope, runner, setup);
    EXPECT_EQ(co_await created->cancel(), accepted);
    EXPECT_EQ(created->state().Get(), cancelled);
    // Repeating the cancel is harmless: the answer is Accepted again and the failure stays as it
    // was.
    EXPECT_EQ(co_await created->cancel(), accepted);
    EXPECT_EQ(created->state().Get(), cancelled);

    // MakeSession takes the setup by value and stores an entity under its id, so the reused setup
    // needs a new id for another session.
    setup.id = "11111111111111111111111111111111";
    const auto deploying = co_await MakeSession(scope, runner, setup);
    co_await deploying->startAttempt(false);
    const auto attempt = co_await runner->started.Receive();
    EXPECT_EQ(co_await deploying->cancel(), accepted);
    // Read without a wait: the state is already the cancelled failure when cancel returns.
    EXPECT_EQ(deploying->state().Get(), cancelled);
    // The cancelled attempt's task has ended: the runner's wait was cut short and nothing else runs.
    attempt->publish(ds::Finished{"241.1", "ch", std::nullopt});
    // The Finished published after the cancel must not turn the failure into Deployed.
    EXPECT_EQ(deploying->state().Get(), cancelled);

    setup.id = "22222222222222222222222222222222";
    // Starting out as Deployed spares the test from driving an attempt to its end.
    setup.initialState = Deployed{"ch", "241.1", std::nullopt};
    const auto deployed = co_await MakeSession(scope, runner, setup);
    EXPECT_EQ(co_await deployed->cancel(), finished);

    const auto dropped = std::make_exception_ptr(rt::CancellationException("Session was dropped"));
    // Closing replaces Deployed, so the answer to the next cancel changes from Rejected to
    // NotFound.
    co_await deployed->close(dropped);
    EXPECT_EQ(co_await deployed->cancel(), notFound);
  });
}

// Memory and storage part ways on close: the state variable goes to Closed while the entity keeps
// the word it had, "deploying".
TEST(RemDevSession, CloseEndsTheAttemptKeepsTheStoredStateAndRefusesNewAttempts) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    const auto session = co_await MakeSession(scope, runner, setup);
    co_await session->startAttempt(false);
    const auto attempt = co_await runner->started.Receive();
    // The word has to be in the database before the close. Otherwise the comparison after it could
    // not tell a word that was kept from one that was not yet written.
    co_await StoredWordBecomes(session, "deploying");
    // The job is taken out now, because after the close the state is Closed and
    // std::get<Deploying> would throw.
    const rt::JobPtr job = std::get<Deploying>(session->state().Get()).job;
    const auto dropped = std::make_exception_ptr(rt::CancellationException("Session 0123 was dropped"));
    co_await session->close(dropped);
    // Checked right after close returns: close waits for the attempt to end and does not merely
    // ask it to.
    EXPECT_TRUE(job->IsCompleted());
    EXPECT_EQ(session->state().Get(), RemDevSessionState(Closed{}));
    EXPECT_EQ(co_await StoredWord(session->id()), "deploying");
    // After the close nothing can begin again: a new attempt, a resumption and a new client
    // connection are each refused.
    EXPECT_FALSE(co_await session->startAttempt(true));
    EXPECT_FALSE(co_await session->resumeIfCreated());
    EXPECT_FALSE(session->connections()->tryAcquire(true));
    // A second close changes nothing.
    co_await session->close(dropped);
    EXPECT_EQ(session->state().Get(), RemDevSessionState(Closed{}));
    (void)attempt;
  });
}

// Cancelling the coroutine that called close must not leave the session half closed. The attempt's
// job, the state and the control channel are checked one by one after the caller has ended.
TEST(RemDevSession, CloseFinishesWhenItsCallerIsCancelledDuringTheWait) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    const auto session = co_await MakeSession(scope, runner, setup);
    co_await session->startAttempt(false);
    co_await runner->started.Receive();
    const rt::JobPtr attemptJob = std::get<Deploying>(session->state().Get()).job;
    const auto dropped = std::make_exception_ptr(rt::CancellationException("Session was dropped"));
    // A coroutine lambda's captures live in the closure object, so it is a named local that stays
    // in scope until the Join below.
    auto closing = [session, dropped]() -> rt::Task<void> { co_await session->close(dropped); };
    // The undispatched start runs close up to its first suspension before Launch returns, so the
    // Cancel below meets a close already under way. With a dispatched start, the caller could be
    // cancelled before close had begun.
    const rt::JobPtr caller = scope.Launch(closing, rt::Start::kUndispatched);
    caller->Cancel();
    co_await rt::Join(caller);
    // The attempt was awaited, the control channel closed and the tracker stopped all the same.
    EXPECT_TRUE(attemptJob->IsCompleted());
    EXPECT_EQ(session->state().Get(), RemDevSessionState(Closed{}));
    std::string refusal;
    control::ControlEventSink sink = [](control::ControlEvent) -> rt::Task<void> { co_return; };
    auto block = []() -> rt::Task<int> { co_return 1; };
    // The refusal text is how the test sees that the control manager was closed. Any other
    // outcome, a normal return of the block included, fails the comparison below.
    try {
      co_await session->control()->withConnection(sink, false, block);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "The control connection manager is closed");
  });
}

// A restored session hands its remembered channel to the attempt it resumes. The second half shows
// that the state decides whether resuming is possible.
TEST(RemDevSession, ARestoredSessionResumesOnlyFromCreatedWithItsChannel) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    setup.restoredChannelId = "ch-before-restart";
    const auto session = co_await MakeSession(scope, runner, setup);
    EXPECT_TRUE(co_await session->resumeIfCreated());
    const auto attempt = co_await runner->started.Receive();
    EXPECT_TRUE(attempt->resumed());
    // The channel is known before the runner has reported one: channelStarted has not been called
    // on this attempt.
    EXPECT_EQ(attempt->channelId().Get(), "ch-before-restart");
    // The session is Deploying by now, so a second call is refused and starts no second attempt.
    EXPECT_FALSE(co_await session->resumeIfCreated());

    setup.id = "33333333333333333333333333333333";
    // The setup still carries "ch-before-restart" and a deployment, so the refusal comes from the
    // Failed state and not from a missing channel.
    setup.initialState = Failed{le::NoRouteToHost{}, std::nullopt, std::nullopt};
    const auto failed = co_await MakeSession(scope, runner, setup);
    EXPECT_FALSE(co_await failed->resumeIfCreated());
    EXPECT_EQ(failed->state().Get(), setup.initialState);
    runner->release(attempt);
  });
}

// Covers a session that knows its channel but not what was deployed on it. The deployment can be
// filled in later, and the first one given stays.
TEST(RemDevSession, ASessionWithOnlyAChannelAdoptsOneDeploymentOnce) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    // With setup.deployment left empty, MakeSession also clears the deployment of the stored
    // entity, so memory and storage agree at the start.
    setup.initialState = Deployed{"ch", std::nullopt, std::nullopt};
    const auto session = co_await MakeSession(scope, runner, setup);
    EXPECT_FALSE(co_await session->startAttempt(false));
    EXPECT_FALSE(co_await session->resumeIfCreated());
    EXPECT_EQ(session->state().Get(), setup.initialState);
    const ResolvedDeployment adopted = TestDeployment("9.9");
    const ResolvedDeployment other = TestDeployment("1.1");
    // The first adoption, build "9.9", succeeds. The second, "1.1", is refused and must overwrite
    // neither the session's copy nor the stored one.
    EXPECT_TRUE(co_await session->adoptDeployment(adopted));
    EXPECT_FALSE(co_await session->adoptDeployment(other));
    EXPECT_EQ(session->deployment(), TestDeployment("9.9"));
    // The entity is read inside a change, apart from the session's own copy, to show that the
    // adoption was stored as well.
    const auto stored = co_await ChangeFuncs::change(
        [&](const ChangeScope&) { return RemDevSessionEntity::findById(session->id())->deployment(); });
    EXPECT_EQ(stored, TestDeployment("9.9"));
  });
}

// Checks both ways the store can be disturbed: a caller cancelled midway, where it must still
// complete, and a missing entity, where it must fail without changing the session.
TEST(RemDevSession, TheArchiveUploadStateIsStoredEvenForACancelledCaller) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    const auto session = co_await MakeSession(scope, runner, setup);
    const BackendArchiveUploadState upload{"/tmp/velmora-upload-1/ide.tar.gz", false, false, std::nullopt};
    auto store = [session, upload]() -> rt::Task<void> { co_await session->storeArchiveUploadState(upload); };
    // Started undispatched so that the store is under way when the cancel arrives, as in the close
    // test above.
    const rt::JobPtr caller = scope.Launch(store, rt::Start::kUndispatched);
    caller->Cancel();
    co_await rt::Join(caller);
    const auto stored = co_await ChangeFuncs::change(
        [&](const ChangeScope&) { return RemDevSessionEntity::findById(session->id())->archiveUploadState(); });
    EXPECT_EQ(stored, upload);
    EXPECT_EQ(session->archiveUploadState(), upload);

    // No entity is stored under this id, so there is nothing to write the upload state to.
    SessionSetup orphan;
    orphan.id = "44444444444444444444444444444444";
    orphan.storeEntity = false;
    orphan.deployment = TestDeployment();
    const auto unstored = co_await MakeSession(scope, runner, orphan);
    std::string message;
    try {
      co_await unstored->storeArchiveUploadState(upload);
    } catch (const quill::util::IllegalStateException& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Required value was null.");
    // The failed write leaves the copy in memory unset, so the session does not claim an upload
    // state that the database lacks.
    EXPECT_EQ(unstored->archiveUploadState(), std::nullopt);
  });
}

// A request made while nothing is deploying is dropped and not kept for the next attempt: "ch-0"
// is sent before the start, and the first request the attempt receives is "ch-1".
TEST(RemDevSession, StopRequestsReachOnlyARunningAttempt) {
  // Set up before the kernel starts, and declared outside the body, which uses it by reference.
  CapturedLog log;
  InSessionKernel([&](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    const auto session = co_await MakeSession(scope, runner, setup);
    session->requestBackendStop("ch-0");
    EXPECT_TRUE(log.has(Level::WARN, "[" + setup.id + "] Ignoring a stop request for channel ch-0: nothing is deploying"));
    co_await session->startAttempt(false);
    const auto attempt = co_await runner->started.Receive();
    session->requestBackendStop("ch-1");
    EXPECT_EQ(co_await attempt->stopRequests().Receive(), "ch-1");
    runner->release(attempt);
  });
}

// The launch stage is an interval whose end is filled in by the first Running status that has a
// join link. The first half calls closeLaunchStage directly, the second lets the session react to
// its status variable.
TEST(RemDevSession, TheLaunchStageClosesOnceTheBackendRunsWithAJoinLink) {
  CapturedLog log;
  InSessionKernel([&](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    deploy::BackendDeployStages stages;
    // An open interval: it started five milliseconds ago and has no end yet.
    stages.launch = deploy::DeployStageInterval{deploy::systemWallClockMs() - 5, std::nullopt};
    const RemDevSessionState open = Deployed{"ch", "241.1", stages};
    setup.initialState = open;
    const auto session = co_await MakeSession(scope, runner, setup);
    // Counts by the start and the end of the line, since the milliseconds between them differ from
    // run to run.
    const auto reportedLines = [&] {
      size_t lines = 0;
      for (const auto& line : log.messages(Level::INFO)) {
        if (line.starts_with("[" + setup.id + "] The backend reported running ") && line.ends_with(" ms after the launch request")) ++lines;
      }
      return lines;
    };
    // Running without a join link is not enough: the state stays equal to the open one.
    session->closeLaunchStage(open, bs::Running{std::nullopt, {"/p"}});
    EXPECT_EQ(session->state().Get(), open);
    session->closeLaunchStage(open, bs::Running{"tcp://127.0.0.1:5990#jt=x", {"/p"}});
    const RemDevSessionState closed = session->state().Get();
    const auto* deployed = std::get_if<Deployed>(&closed);
    // Each pointer and optional in the chain is checked here because the next line dereferences
    // them all.
    CO_ASSERT_TRUE(deployed && deployed->stages && deployed->stages->launch && deployed->stages->launch->finishedAtMs);
    EXPECT_GE(*deployed->stages->launch->finishedAtMs, deployed->stages->launch->startedAtMs);
    EXPECT_EQ(reportedLines(), 1u);
    // The stage already has its end, so another Running with a different link neither moves the
    // finish time nor logs a second line.
    session->closeLaunchStage(closed, bs::Running{"tcp://other", {}});
    EXPECT_EQ(session->state().Get(), closed);
    EXPECT_EQ(reportedLines(), 1u);

    // The tracker's status turning Running with a link reaches the launch-stage task of another session.
    setup.id = "55555555555555555555555555555555";
    // setup.initialState is still the open Deployed state, so this session begins with an
    // unfinished stage of its own.
    const auto following = co_await MakeSession(scope, runner, setup);
    // Set directly because the test's agent is unreachable and would not report it. Nothing here
    // calls closeLaunchStage, so the wait below ends only if the session does so itself.
    following->backendStatus().Set(bs::Running{"tcp://127.0.0.1:5990#jt=y", {"/p"}});
    co_await StateWhere(following, [](const RemDevSessionState& s) {
      const auto* d = std::get_if<Deployed>(&s);
      return d && d->stages && d->stages->launch && d->stages->launch->finishedAtMs;
    });
  });
}

// Focus signals are neither stored nor replayed, so the signal is sent before, during and after
// the life of one watcher.
TEST(RemDevSession, FocusSignalsReachOnlyPresentWatchers) {
  InSessionKernel([](rt::Scope scope) -> rt::Task<void> {
    auto runner = std::make_shared<ScriptedRunner>();
    SessionSetup setup;
    setup.deployment = TestDeployment();
    const auto session = co_await MakeSession(scope, runner, setup);
    co_await session->sendClientFocus();  // nobody watches: returns at once, the signal is lost
    rt::Channel<bool> received(rt::kUnlimited);
    // The lambda holds a copy of the channel, and both copies share one queue: what the watcher
    // sends is received through the outer one.
    auto watch = [session, received]() -> rt::Task<void> {
      co_await session->clientFocusRequests().Collect([&](bool signal) { received.TrySend(signal); });
    };
    // The undispatched start has the watcher collecting before the next signal goes out; a watcher
    // that subscribed later would miss it.
    const rt::JobPtr watcher = scope.Launch(watch, rt::Start::kUndispatched);
    co_await session->sendClientFocus();
    EXPECT_TRUE(co_await received.Receive());
    // Exactly one signal arrived, so the one sent before the watcher existed was not delivered
    // late.
    EXPECT_TRUE(received.IsEmpty());
    watcher->Cancel();
    co_await rt::Join(watcher);
    // With the watcher gone the call must return again instead of waiting for somebody to collect.
    co_await session->sendClientFocus();
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
