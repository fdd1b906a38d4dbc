// The authentication manager in virtual time: which askpass requests it accepts, how long it waits,
// and what skipped methods, a cancel, a closed session and a connection without password prompts do.

#include "daemon/openssh/impl/auth_manager.h"
#include "kernel/runtime/state.h"

#include <gtest/gtest.h>

#include <deque>

namespace app::daemon::openssh::impl {
namespace {

namespace rt = quill::runtime;
using namespace std::chrono_literals;

// Answers from a queue; a gate, when set, holds every password question until it is opened.
class QueueHandler final : public SshPromptHandler {
 public:
  // Consumed from the front, one per password question; once it is empty, further questions are
  // answered with Cancel.
  std::deque<AuthAnswer> answers;
  // One line per recorded call, in the order of arrival; tests compare it to prove which questions
  // reached the user and which were settled by the manager alone.
  std::vector<std::string> calls;
  std::optional<rt::CompletableDeferred<void>> gate;
  // Counts password questions, including those still held at the gate. It is a state variable so
  // that a test can suspend until a given count is reached instead of polling.
  rt::StateVar<int> asked{0};

  // Records and counts the question before waiting at the gate, so a test can see a question that
  // is still unanswered. The answer is taken from the queue only after the gate, so a held
  // question does not use one up.
  Task<AuthAnswer> handleAuth(std::string promptId, SshPrompt prompt) override {
    // The generic visitor reads originalPrompt from whichever kind of prompt the manager built, so
    // the log holds the text as it was asked.
    calls.push_back("auth " + promptId + " " + std::visit([](const auto& p) { return p.originalPrompt; }, prompt));
    asked.Update([](int n) { return n + 1; });
    if (gate) co_await gate->Await();
    AuthAnswer answer = answers.empty() ? AuthAnswer(auth_answer::Cancel{}) : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answer;
  }
  // Accepts every host key and leaves the answer queue, the counter and the gate alone, so host
  // key questions can be mixed into a test without shifting its password answers.
  Task<FingerprintAnswer> handleFingerprint(std::string promptId, ssh_prompt::Fingerprint) override {
    calls.push_back("fingerprint " + promptId);
    co_return FingerprintAnswer::YES;
  }
  Task<void> onAuthSessionClose(std::string promptId) override {
    calls.push_back("close " + promptId);
    co_return;
  }
  Task<void> reportError(std::string promptId, std::string message) override {
    calls.push_back("error " + promptId + " " + message);
    co_return;
  }
  Task<bool> shouldAddKeyToSshAgent(std::string) override { co_return false; }
  Task<void> notifyAddKeyToAgentFailed(std::string, std::string) override { co_return; }
};

const SshConnectionId kConnection{"c"};

// Worded as ssh asks about an unknown host. The manager must recognise it by its text and send it
// to handleFingerprint instead of handleAuth.
const std::string kHostKey =
    "The authenticity of host 'h' can't be established.\nED25519 key fingerprint is SHA256:x.\n"
    "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";

struct Fixture {
  // Time is virtual, so waits of 30 seconds cost no real time and Now() tells exactly how long the
  // manager waited, starting from zero.
  std::shared_ptr<rt::TestDispatcher> dispatcher = rt::TestDispatcher::Create();
  std::shared_ptr<QueueHandler> handler = std::make_shared<QueueHandler>();

  // Gives the body a fresh manager inside its own scope and returns when both are gone. An
  // exception other than a cancellation leaves through RunBlocking and fails the test.
  template <class F>
  void run(F body) {
    auto all = [this, body]() -> Task<void> {
      auto inScope = [this, body](rt::Scope scope) -> Task<void> {
        SshAuthenticationManager manager(scope);
        co_await body(manager);
        // CoroutineScope waits for its children, so whatever the manager still has running there
        // is cancelled first. That cancellation may come out of the scope as an exception, which
        // is why it is swallowed below.
        scope.job()->Cancel();
      };
      try {
        co_await rt::CoroutineScope(inScope);
      } catch (const rt::CancellationException&) {
      }
    };
    rt::RunBlocking(all, rt::Context(dispatcher));
  }
};

// Rethrowing is the only way to look inside an exception_ptr. An exception not derived from
// std::exception is not caught here and goes on to the caller.
std::string failureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Turns both endings of requestInput into one string, so tests can compare an answer and a refusal
// in the same way; the "failed: " prefix tells them apart. An empty string means the request
// succeeded with nothing to give.
Task<std::string> outcome(SshAuthenticationManager& manager, std::string id, std::string prompt) {
  std::exception_ptr failure;
  try {
    co_return co_await manager.requestInput(std::move(id), std::move(prompt));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return "failed: " + failureOf(failure);
}

TEST(SshAuthenticationManager, RefusesAndTimesOut) {
  Fixture f;
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    // Creating a session does not by itself make its id acceptable: without preRegisterSession the
    // request below is refused at once, with the clock still at zero.
    co_await m.createSession("S", kConnection, f.handler, true);
    EXPECT_EQ(co_await outcome(m, "S", "Password:"), "failed: Unknown session id: S");
    EXPECT_EQ(f.dispatcher->Now(), rt::Duration(0));

    // A is registered but never announced, so the request spends the full 30 seconds waiting for
    // the announcement.
    m.preRegisterSession("A");
    EXPECT_EQ(co_await outcome(m, "A", "Password:"), "failed: Didn't get input request for sessionId: A within PT30S timeout");
    EXPECT_EQ(f.dispatcher->Now(), rt::Duration(30s));

    // B is announced but has no session. The request passes the first wait at once, using up the
    // announcement, and then waits another 30 seconds for a session, which moves the clock from 30
    // to 60.
    m.preRegisterSession("B");
    co_await m.reportAskpassRequest("B");
    EXPECT_EQ(co_await outcome(m, "B", "Password:"), "failed: Cannot find authentication session for id: B");
    EXPECT_EQ(f.dispatcher->Now(), rt::Duration(60s));
    EXPECT_TRUE(m.askpassRequests().empty());  // the consumed announcement stays consumed

    // The session S made at the top still exists, so the refusal after deRegisterSession comes
    // from the registration alone.
    m.preRegisterSession("S");
    m.deRegisterSession("S");
    EXPECT_EQ(co_await outcome(m, "S", "Password:"), "failed: Unknown session id: S");
    EXPECT_TRUE(f.handler->calls.empty());
  });
}

TEST(SshAuthenticationManager, AnswersAnnouncedRequestsOfAKnownSession) {
  Fixture f;
  f.handler->answers = {auth_answer::Answer{"pw1"}, auth_answer::Answer{""}};
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    m.preRegisterSession("S");
    // Two announcements are made before the session exists; they are counted, not merged. Each
    // request takes one, so the list holds one S after the first answer and none after the second.
    co_await m.reportAskpassRequest("S");
    co_await m.reportAskpassRequest("S");
    co_await m.createSession("S", kConnection, f.handler, true);
    EXPECT_EQ(co_await outcome(m, "S", "Password:"), "pw1");
    EXPECT_EQ(m.askpassRequests(), std::vector<std::string>{"S"});
    EXPECT_EQ(co_await outcome(m, "S", "Password:"), "");  // an empty answer reads like a cancel
    EXPECT_TRUE(m.askpassRequests().empty());
    // Announcement and session were both there already, so neither request had to wait.
    EXPECT_EQ(f.dispatcher->Now(), rt::Duration(0));
  });
}

TEST(SshAuthenticationManager, SkipRemembersTheCurrentMethod) {
  Fixture f;
  f.handler->answers = {auth_answer::Skip{}, auth_answer::Answer{"kb"}, auth_answer::Skip{}, auth_answer::Answer{"x"}};
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    m.preRegisterSession("S");
    co_await m.createSession("S", kConnection, f.handler, true);
    // Every request uses up an announcement, so each question is announced first; otherwise it
    // would run into the 30-second wait.
    auto ask = [&](const char* prompt) -> Task<std::string> {
      co_await m.reportAskpassRequest("S");
      co_return co_await outcome(m, "S", prompt);
    };
    EXPECT_EQ(co_await ask("Password:"), "");  // Skip before any method: nothing remembered
    EXPECT_EQ(co_await ask("Password:"), "kb");
    co_await m.registerAuthMethod("S", "password");
    EXPECT_EQ(co_await ask("Password:"), "");  // skipped while "password" is current
    EXPECT_EQ(co_await ask("Password:"), "");  // not asked again
    co_await m.registerAuthMethod("S", "keyboard-interactive");
    EXPECT_EQ(co_await ask("Password:"), "x");
    // Skips are remembered by method name, so moving to keyboard-interactive and back does not
    // bring the question for "password" back.
    co_await m.registerAuthMethod("S", "password");
    EXPECT_EQ(co_await ask("Password:"), "");
    // Of the six requests, the fourth and the sixth were answered without the handler, which
    // leaves four calls.
    EXPECT_EQ(f.handler->calls.size(), 4u);
  });
}

TEST(SshAuthenticationManager, CancelClosesTheSessionButHostKeysAreStillAsked) {
  Fixture f;
  f.handler->answers = {auth_answer::Cancel{}};
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    m.preRegisterSession("S");
    co_await m.createSession("S", kConnection, f.handler, true);
    co_await m.reportAskpassRequest("S");
    // The Cancel answer reaches ssh as an empty string and also closes the session, which is the
    // "close S" in the log below.
    EXPECT_EQ(co_await outcome(m, "S", "Password:"), "");
    co_await m.reportAskpassRequest("S");
    // The closed session answers by itself; the log shows no second "auth S".
    EXPECT_EQ(co_await outcome(m, "S", "Password:"), "");
    co_await m.reportAskpassRequest("S");
    // A closed session still passes host key questions on, and the handler's YES becomes the word
    // ssh expects.
    EXPECT_EQ(co_await outcome(m, "S", kHostKey), "yes");
    co_await m.reportError("S", "Authentication failed");  // dropped: the session is closed
    EXPECT_EQ(f.handler->calls, (std::vector<std::string>{"auth S Password:", "close S", "fingerprint S"}));
  });
}

TEST(SshAuthenticationManager, ConnectionThatMustNotAskGetsEmptyAnswers) {
  Fixture f;
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    m.preRegisterSession("S");
    // The last argument, false, forbids password questions on this connection. Passphrases then
    // get an empty answer without reaching the handler, while host keys are still asked.
    co_await m.createSession("S", kConnection, f.handler, false);
    co_await m.reportAskpassRequest("S");
    EXPECT_EQ(co_await outcome(m, "S", "Enter passphrase for key '/k': "), "");
    co_await m.reportAskpassRequest("S");
    EXPECT_EQ(co_await outcome(m, "S", kHostKey), "yes");
    EXPECT_EQ(f.handler->calls, std::vector<std::string>{"fingerprint S"});
  });
}

TEST(SshAuthenticationManager, OneAnnouncementLetsTwoWaitingRequestsThroughOneAfterTheOther) {
  Fixture f;
  f.handler->answers = {auth_answer::Answer{"first"}, auth_answer::Answer{"second"}};
  // Sets an unopened gate, so the first question stays pending while the test looks at the second.
  f.handler->gate.emplace();
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    m.preRegisterSession("S");
    co_await m.createSession("S", kConnection, f.handler, true);
    auto both = [&](rt::Scope scope) -> Task<void> {
      // This lambda must outlive both coroutines started from it; both are awaited before the
      // scope's body ends.
      auto one = [&]() -> Task<std::string> { co_return co_await outcome(m, "S", "Password:"); };
      auto a = scope.Async(one);
      auto b = scope.Async(one);
      // One thread, in order: after these both requests are waiting for an announcement.
      for (int i = 0; i < 10; ++i) co_await rt::Yield();
      co_await m.reportAskpassRequest("S");
      // Suspends until the first question has reached the handler and is held at the gate.
      co_await f.handler->asked.Watch().First([](int n) { return n == 1; });
      // Everything runnable runs before this task again (one thread, in order): the second question
      // has reached the session lock by now and waits there.
      for (int i = 0; i < 10; ++i) co_await rt::Yield();
      // One question has been asked although both requests were let through: questions of the same
      // session must not overlap.
      EXPECT_EQ(f.handler->calls.size(), 1u);
      // The deferred stays complete, so the second question later passes the gate without
      // stopping.
      f.handler->gate->Complete();
      std::vector<std::string> answers;
      answers.push_back(co_await a.Await());
      answers.push_back(co_await b.Await());
      // Sorted because the test does not fix which of the two requests is served first, only that
      // each gets its own answer.
      std::sort(answers.begin(), answers.end());
      EXPECT_EQ(answers, (std::vector<std::string>{"first", "second"}));
    };
    co_await rt::CoroutineScope(both);
    EXPECT_EQ(f.handler->calls.size(), 2u);
  });
}

TEST(SshAuthenticationManager, ClosingAndReplacingSessions) {
  Fixture f;
  f.run([&](SshAuthenticationManager& m) -> Task<void> {
    co_await m.createSession("S", kConnection, f.handler, true);
    auto other = std::make_shared<QueueHandler>();
    co_await m.createSession("S", kConnection, other, true);  // replaces; the first is never closed
    co_await m.reportError("S", "Authentication failed");
    co_await m.closeSession("S");
    // Closing again is allowed, and the handler is told again, hence two "close S" entries.
    co_await m.closeSession("S");
    co_await m.closeSession("none");  // only schedules a removal
    EXPECT_TRUE(f.handler->calls.empty());
    EXPECT_EQ(other->calls, (std::vector<std::string>{"error S Authentication failed", "close S", "close S"}));
    // A closed session stays in the list until its delayed removal.
    EXPECT_EQ(m.sessions().size(), 1u);
    // Moves virtual time past the removal delay; the sessions must be gone afterwards without
    // another call.
    co_await rt::Delay(31s);
    EXPECT_TRUE(m.sessions().empty());
  });
}

// The removal outlives its manager: due after the manager has gone, it touches nothing of it.
TEST(SshAuthenticationManager, APendingRemovalOutlivesItsManager) {
  // Fixture::run is not used here, because its manager lives until the body has ended and this
  // test has to destroy it earlier.
  Fixture f;
  auto all = [&]() -> Task<void> {
    auto inScope = [&](rt::Scope scope) -> Task<void> {
      auto manager = std::make_shared<SshAuthenticationManager>(scope);
      co_await manager->createSession("S", kConnection, f.handler, true);
      co_await manager->closeSession("S");
      manager.reset();
      // Keeps the scope open until the pending removal is due, so that it really runs after the
      // manager has been destroyed.
      co_await rt::Delay(31s);
    };
    co_await rt::CoroutineScope(inScope);
  };
  rt::RunBlocking(all, rt::Context(f.dispatcher));
  EXPECT_EQ(f.handler->calls, std::vector<std::string>{"close S"});
}

TEST(SshAuthenticationManager, IsoDurations) {
  // Whole seconds carry no fraction, and a fraction loses its trailing zeros: 250 ms is written as
  // 0.25, not 0.250. The time-out message above contains this form.
  EXPECT_EQ(isoDuration(30s), "PT30S");
  EXPECT_EQ(isoDuration(250ms), "PT0.25S");
}

}  // namespace
}  // namespace app::daemon::openssh::impl
