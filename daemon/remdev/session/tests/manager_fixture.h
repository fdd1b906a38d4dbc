#pragma once
// The session manager over a running kernel with the real SSH registries, target resolver, counters,
// control channels and status trackers, an agent whose archive deletions each case scripts and a
// stepped wall clock.

#include "daemon/remdev/session/session_manager.h"

#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/session/tests/session_kernel.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace app::daemon::endpoints::remDev::server::session::testing {

namespace ssh = app::daemon::endpoints::ssh;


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

// A stepped wall clock: every pause moves it on by the pause and is recorded. The pause that reaches
// the time set by stopAfter stands for the daemon's stop: it signals and then waits to be cancelled.
struct SteppedClock {
  using Stop = std::shared_ptr<rt::CompletableDeferred<void>>;
  std::mutex mutex;
  int64_t nowMs = 1'800'000'000'000;
  std::vector<std::chrono::milliseconds> pauses;
  std::optional<int64_t> stopAtMs;
  Stop stop;
  int64_t now() {
    std::lock_guard lock(mutex);
    return nowMs;
  }
  Stop stopAfter(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    stopAtMs = nowMs + d.count();
    stop = std::make_shared<rt::CompletableDeferred<void>>();
    return stop;
  }
  // The stop that this pause reached, if any.
  Stop pause(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    pauses.push_back(d);
    nowMs += d.count();
    if (!stopAtMs || nowMs < *stopAtMs) return nullptr;
    stopAtMs.reset();
    return std::exchange(stop, nullptr);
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
  // When set, runs as each restored session is about to take its connection; a throw fails that restore.
  using AdoptionCheck = std::function<void(const std::string& id, const std::string& connectionHandle)>;
  std::shared_ptr<AdoptionCheck> beforeAdoption = std::make_shared<AdoptionCheck>();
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
    parts.beforeAdoption = [check = beforeAdoption](const std::string& id, const std::string& handle) {
      if (*check) (*check)(id, handle);
    };
    parts.archiveCleaner = std::make_shared<deploy::TemporaryBackendArchiveCleaner>(cleanerClient);
    parts.connectionGrace = std::chrono::seconds(60);
    auto c = clock;
    parts.wallClock = [c] { return c->now(); };
    parts.pause = [c](std::chrono::milliseconds d) -> rt::Task<void> {
      const SteppedClock::Stop stopped = c->pause(d);
      if (!stopped) co_return;
      stopped->Complete();
      rt::CompletableDeferred<void> never;
      co_await never.Await();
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

inline RemDevDeploymentRequest Request(std::optional<std::string> build = "241.1") {
  RemDevDeploymentRequest r;
  r.toolId = "IU";
  r.buildNumber = std::move(build);
  return r;
}

inline rt::Task<bool> EntityExists(std::string id) {
  co_return co_await ChangeFuncs::change([&](const ChangeScope&) { return RemDevSessionEntity::findById(id) != nullptr; });
}

// Stores an entity as a daemon run before this one left it.
inline rt::Task<std::string> StoredBeforeRestart(std::string id, std::optional<ResolvedDeployment> deployment, std::optional<std::string> word,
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

}  // namespace app::daemon::endpoints::remDev::server::session::testing
