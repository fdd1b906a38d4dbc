/*
 * Lets a test drive a whole session step by step. InSessionKernel starts the kernel and provides
 * the scope, MakeSession stores the entity and assembles the session in that scope, and
 * ScriptedRunner hands each attempt to the test and waits to be released. StateWhere and
 * StoredWordBecomes then wait for the state in memory and for the stored word, which need not
 * change together. A wait whose condition is not met stays suspended and does not report a failed
 * expectation.
 */
#pragma once
// A running kernel with the session's entity types, sessions made over the real control channel,
// client counter and status tracker, and a runner of our own that the test drives attempt by attempt.

#include "applib/logger/recording_logger.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/endpoints/ssh/command_records.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/connection_counter.h"
#include "daemon/remdev/session/session.h"
#include "daemon/remdev/session/session_entity.h"
#include "daemon/remdev/session/tests/co_assert.h"
#include "kernel/transactor/change_funcs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

namespace app::daemon::endpoints::remDev::server::session::testing {

namespace rt = quill::runtime;
using quill::kernel::ChangeFuncs;

inline void registerSessionTypes(const ChangeScope& s) {
  app::environments::registerEnvironmentTypes(s);
  s.register_(RemDevSessionEntity::type());
  s.register_(agent::AgentConnectionDetailsEntity::type());
  s.register_(app::daemon::endpoints::ssh::SshCommandRecordEntity::type());  // the SSH processes tracked across restarts
}

// Runs `body(scope)` in a kernel with the session types; the scope is a supervising child of the test.
inline void InSessionKernel(const std::function<rt::Task<void>(rt::Scope)>& body) {
  app::entities::testing::InKernelWith(registerSessionTypes, [&](rt::Scope, quill::kernel::TransactorPtr) -> rt::Task<void> {
    // Under a supervisor the failure of one session's task does not cancel its siblings.
    co_await rt::SupervisorScope([&](rt::Scope sessions) -> rt::Task<void> {
      co_await body(sessions);
      // Sessions leave tasks running in this scope, and the scope does not end before its children
      // do. Without the cancel, a finished body would still wait for them.
      for (const auto& child : sessions.job()->Children()) child->Cancel();
    });
  });
}

// The runner of the tests: each run reports its attempt and returns when the test releases it (or is
// cancelled); the test publishes the attempt's progress itself.
class ScriptedRunner final : public deploy::DeploymentAttemptRunner {
 public:
  // Unlimited, so TrySend in run does not fail for lack of room and attempts queue up in order
  // until the test receives them.
  rt::Channel<DeploymentAttemptPtr> started{rt::kUnlimited};

  rt::Task<void> run(std::shared_ptr<deploy::AttemptSession>, DeploymentAttemptPtr attempt) override {
    rt::CompletableDeferred<void> released;
    {
      // The deferred is registered before the attempt is announced, so a test can release it as
      // soon as it has received it. The block ends the lock before the co_await; a held mutex
      // would block release.
      std::lock_guard lock(mutex_);
      releases_[attempt.get()] = released;
    }
    started.TrySend(attempt);
    co_await released.Await();
  }
  void release(const DeploymentAttemptPtr& attempt) {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for an attempt that run has not been given. Entries stay in the
    // map, so releasing an attempt whose run was already cancelled still finds its deferred.
    releases_.at(attempt.get()).Complete();
  }

 private:
  std::mutex mutex_;
  std::map<const void*, rt::CompletableDeferred<void>> releases_;
};

// The tool agent is never reached: its status stays AgentConnecting.
inline deploy::status::BackendStatusTracker::WithAgentClient unreachableAgent() {
  return [](std::string, std::string, deploy::status::BackendStatusTracker::AgentUse) -> rt::Task<void> {
    // Nothing completes this deferred, so the call stays suspended until its task is cancelled.
    rt::CompletableDeferred<void> never;
    co_await never.Await();
  };
}

// The defaults describe a stored session in Created without a deployment. An attempt needs one, so
// tests that start attempts set it.
struct SessionSetup {
  std::string id = "0123456789abcdef0123456789abcdef";
  std::optional<ResolvedDeployment> deployment;
  RemDevSessionState initialState = session_state::Created{};
  std::optional<std::string> restoredChannelId;
  bool storeEntity = true;
};

inline ResolvedDeployment TestDeployment(std::optional<std::string> build = "241.1") {
  ResolvedDeployment d;
  d.request.toolId = "IU";
  d.request.buildNumber = std::move(build);
  return d;
}

// Stores the entity (unless told not to) and makes the session in `scope`.
inline rt::Task<RemDevSessionPtr> MakeSession(rt::Scope scope, std::shared_ptr<ScriptedRunner> runner, SessionSetup setup) {
  // The environment is returned together with its id, since the session's parts need both after
  // the change has ended.
  const auto [environment, environmentId] = co_await ChangeFuncs::change([&](const ChangeScope& s) {
    auto env = app::environments::SshEnvironmentEntity::upsert(s, std::string("dev"), "devbox", 22, std::nullopt);
    // Creating an entity takes a deployment, so a placeholder is passed when the setup has none;
    // the next change removes it again.
    if (setup.storeEntity) RemDevSessionEntity::new_(s, setup.id, env, setup.deployment.value_or(TestDeployment()));
    return std::make_pair(app::environments::EnvironmentPtr(env), env->id());
  });
  if (setup.storeEntity && !setup.deployment) {
    co_await ChangeFuncs::change([&](const ChangeScope& s) {
      tendrildb::ChangeScopeFuncs::set(s, *RemDevSessionEntity::findById(setup.id), RemDevSessionEntity::type().deployment, std::nullopt);
    });
  }
  RemDevSession::Parts parts;
  parts.scope = scope;
  parts.id = setup.id;
  parts.environment = environment;
  parts.environmentId = environmentId;
  parts.connectionHandle = "handle-1";
  parts.initialDeployment = setup.deployment;
  parts.initialState = setup.initialState;
  parts.restoredChannelId = setup.restoredChannelId;
  parts.control = std::make_shared<control::ControlConnectionManager>(nullptr);
  std::function<rt::Task<void>()> onExpired = []() -> rt::Task<void> { co_return; };
  // The expiry callback does nothing, so the counter running out of its sixty seconds does not
  // close a session under test.
  parts.connections = std::make_shared<ConnectionCounter>(scope, std::chrono::seconds(60), onExpired);
  parts.backend = std::make_shared<BackendStatusTracker>(scope, setup.id, "handle-1", unreachableAgent(),
                                                         std::make_shared<app::daemon::endpoints::ssh::SshConnectionRegistry>());
  parts.runner = runner;
  co_return RemDevSession::create(std::move(parts));
}

template <class Pred>
rt::Task<RemDevSessionState> StateWhere(const RemDevSessionPtr& session, Pred pred) {
  co_return co_await session->state().Watch().First(pred);
}

inline rt::Task<std::optional<std::string>> StoredWord(const std::string& id) {
  co_return co_await ChangeFuncs::change([&](const ChangeScope&) -> std::optional<std::string> {
    const auto entity = RemDevSessionEntity::findById(id);
    // An absent entity and an entity without a word give the same empty result.
    return entity ? entity->state() : std::nullopt;
  });
}

// Waits until the entity's stored word is `word`.
inline rt::Task<void> StoredWordBecomes(const RemDevSessionPtr& session, const char* expected) {
  const std::string id = session->id();
  const std::string word = expected;
  // Captures id and word by reference. Both live in this coroutine's frame, which remains until
  // the wait below is over.
  std::function<bool()> ready = [&] {
    const auto entity = RemDevSessionEntity::findById(id);
    // An entity that does not exist yet, or has no word, counts as not ready rather than as an
    // error.
    return entity && entity->state() == word;
  };
  co_await app::keychain::awaitDatabase(ready);
}

// The handle is initialised from the sink, so their order of declaration matters.
struct CapturedLog {
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  std::vector<std::string> messages(app::logger::Level level) { return sink->messages(level); }
  // Compares whole messages for equality, so the expected text must include the session id prefix.
  bool has(app::logger::Level level, const std::string& message) {
    const auto all = messages(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }
};

}  // namespace app::daemon::endpoints::remDev::server::session::testing
