#include "daemon/remdev/agentlink/client_provider.h"

#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/openssh/impl/connection_service.h"
#include "daemon/remdev/agentlink/agent_deployer.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/agent_client_factory.h"
#include "daemon/toolagent/client/legacy_evictor.h"
#include "kernel/base/native_text.h"

#include <cstdlib>
#include <mutex>

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace client = app::daemon::agent::client;
namespace handshake = app::daemon::agent::handshake;
using app::daemon::openssh::ConnectionInfo;

namespace {

handshake::AgentHandshakeVersionNumber handshakeVersion() {
  return handshake::AgentHandshakeVersionNumber{0, DaemonAgentClientProvider::kHandshakeDate, std::string(DaemonAgentClientProvider::kAgentBuild)};
}

handshake::AgentHandshakeVersionProvider versionProvider() { return {handshakeVersion(), handshakeVersion()}; }

bool isCancellation(const std::exception_ptr& failure) { return rt::Failure::Of(failure).cancellation; }

// Ends a watch of the connection state from inside its collector.
struct WatchEnded {};

bool isClosed(const client::AgentConnectionState& state) { return std::holds_alternative<client::state::Closed>(state); }

AgentClientMaker factoryMaker() {
  return [](AgentClientMakerArgs args) -> rt::Task<std::shared_ptr<AgentClient>> {
    handshake::AgentVersionChecker checker = handshake::checker::AtLeast{args.snapshotAllowed};
    co_return co_await client::AgentClientFactoryFuncs::createAgentClient(args.logger, args.deployer, handshakeVersion(), checker,
                                                                           args.legacyEvictor);
  };
}

}  // namespace

struct ProviderEntry {
  std::string logId;
  DeploymentStageVar deploymentStage{std::nullopt};
  rt::Deferred<std::shared_ptr<AgentClient>> pendingClient;
  int32_t waiterCount = 0;  // guarded by the provider's mutex
};
using EntryPtr = std::shared_ptr<ProviderEntry>;
using Entries = std::map<std::string, EntryPtr>;

struct EntrySwitch {
  EntryPtr next;
};
using StageEvent = std::variant<std::optional<AgentDeploymentStage>, EntrySwitch>;

struct DaemonAgentClientProvider::Impl : std::enable_shared_from_this<Impl> {
  rt::Scope taskScope;
  std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService;
  std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry;
  std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> connectionRegistry;
  std::vector<std::shared_ptr<AgentConnectionActivity>> activities;
  AgentClientProviderSeams seams;
  std::shared_ptr<app::logger::Logger> logger;

  std::mutex mutex;
  rt::StateVar<Entries> entries{Entries{}};
  std::atomic<int32_t> entryCounter{0};

  static EntryPtr entryIn(const Entries& map, const std::string& handle) {
    auto found = map.find(handle);
    return found == map.end() ? nullptr : found->second;
  }

  void putEntry(const std::string& handle, EntryPtr entry) {
    entries.Update([&](const Entries& current) {
      Entries next = current;
      next[handle] = entry;
      return next;
    });
  }

  void removeEntry(const std::string& handle) {
    entries.Update([&](const Entries& current) {
      Entries next = current;
      next.erase(handle);
      return next;
    });
  }

  EntryPtr acquireClientEntry(const std::string& handle, const std::shared_ptr<const AgentConnection>& existing, bool failFast) {
    std::lock_guard lock(mutex);
    if (EntryPtr found = entryIn(entries.Get(), handle)) {
      ++found->waiterCount;
      return found;
    }
    auto entry = std::make_shared<ProviderEntry>();
    entry->logId = "agent-" + std::to_string(++entryCounter);
    entry->pendingClient = createAgentDeferred(handle, existing, entry->logId, failFast, entry->deploymentStage);
    attachExitListener(entry, handle);
    putEntry(handle, entry);
    entry->waiterCount = 1;
    return entry;
  }

  void releaseClientEntry(const std::string& handle, const EntryPtr& entry, const std::exception_ptr& cause) {
    bool cancelCreation = false;
    {
      std::lock_guard lock(mutex);
      if (--entry->waiterCount < 0) throw quill::util::IllegalStateException("Unexpected negative agent client waiter count");
      if (entryIn(entries.Get(), handle) != entry) return;
      const auto& job = entry->pendingClient.job();
      if (job->IsCompleted() ? static_cast<bool>(job->CompletionCause()) : job->IsCancelled()) {
        logger->info("Client " + entry->logId + " has not been created. Removing its entry");
        removeEntry(handle);
        return;
      }
      if (!cause || entry->waiterCount != 0) return;
      if (!job->IsCompleted()) {
        removeEntry(handle);
        cancelCreation = true;
      }
    }
    if (cancelCreation) entry->pendingClient.job()->CancelWith(cause);
  }

  void evictEntry(const std::string& handle, const EntryPtr& entry) {
    std::lock_guard lock(mutex);
    if (entryIn(entries.Get(), handle) == entry) removeEntry(handle);
  }

  rt::Deferred<std::shared_ptr<AgentClient>> createAgentDeferred(const std::string& handle, std::shared_ptr<const AgentConnection> existing,
                                                                std::string logId, bool failFast, DeploymentStageVar stage) {
    const ConnectionInfo connectionInfo = connectionRegistry->get(handle).connectionInfo;
    auto tracker = std::make_shared<RetryAttemptDumpTracker>(logId);
    auto self = shared_from_this();
    auto creation = [self, handle, connectionInfo, existing, logId, failFast, stage, tracker]() -> rt::Task<std::shared_ptr<AgentClient>> {
      std::exception_ptr failure;
      try {
        co_return co_await self->createClient(handle, connectionInfo, existing, logId, failFast, stage, tracker);
      } catch (...) {
        // A cancellation is not rethrown here because it too must end the tracker's attempt; it is
        // rethrown below unchanged.
        failure = std::current_exception();
      }
      tracker->finishAttempt(false);
      if (!isCancellation(failure)) stage.Set(AgentDeploymentStage::Failed);
      std::rethrow_exception(failure);
    };
    return taskScope.Async(creation, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("AgentClientCreation_" + logId))));
  }

  rt::Task<std::shared_ptr<AgentClient>> createClient(std::string handle, ConnectionInfo connectionInfo, std::shared_ptr<const AgentConnection> existing,
                                                      std::string logId, bool failFast, DeploymentStageVar stage,
                                                      std::shared_ptr<RetryAttemptDumpTracker> tracker) {
    auto agentLogger = app::logger::taggedLogger("AgentClient");
    auto evictorLogger = app::logger::taggedLogger("RpcHandshakeLegacyAgentEvictor");
    auto evictor = std::make_shared<client::RpcHandshakeLegacyAgentEvictor>(evictorLogger, versionProvider());
    auto deployer = getAgentDeployer(handle, connectionInfo, existing, failFast, stage, tracker, evictor);
    AgentClientMakerArgs args{agentLogger, deployer, DaemonAgentClientProvider::isSnapshotAllowed(), evictor};
    std::shared_ptr<AgentClient> made = co_await seams.makeClient(args);
    startStageWatcher(made, stage, tracker, logId);
    startActivities(made, connectionInfo, logId);
    co_return made;
  }

  std::shared_ptr<client::AgentDeployer> getAgentDeployer(const std::string& handle, const ConnectionInfo& connectionInfo,
                                                          std::shared_ptr<const AgentConnection> existing, bool failFast, DeploymentStageVar stage,
                                                          std::shared_ptr<RetryAttemptDumpTracker> tracker,
                                                          std::shared_ptr<client::LegacyAgentEvictor> evictor) {
    std::shared_ptr<app::daemon::openssh::SshPromptHandler> promptHandler = promptHandlerRegistry->get(handle);
    AgentDeployerSettings settings{connectionInfo.host, std::move(existing), failFast, stage, std::move(tracker), std::move(evictor), logger};
    return std::make_shared<DaemonAgentConnectionDeployer>(std::move(settings), seams.deployRun(connectionInfo, promptHandler));
  }

  void startStageWatcher(const std::shared_ptr<AgentClient>& made, DeploymentStageVar stage, std::shared_ptr<RetryAttemptDumpTracker> tracker,
                         const std::string& logId) {
    auto watcher = [made, stage, tracker]() -> rt::Task<void> {
      auto onState = [made, stage, tracker](client::AgentConnectionState state) -> rt::Task<void> {
        if (isClosed(state)) throw WatchEnded{};
        if (std::holds_alternative<client::state::Connected>(state)) tracker->finishAttempt(true);
        if (std::holds_alternative<client::state::ConnectionFailure>(state)) tracker->finishAttempt(false);
        const std::optional<AgentDeploymentStage> seen = stage.Get();
        const client::AgentConnectionState now = made->connectionState().Get();
        if (std::holds_alternative<client::state::Connected>(now)) stage.CompareAndSet(seen, AgentDeploymentStage::Connected);
        if (std::holds_alternative<client::state::ConnectionFailure>(now)) stage.CompareAndSet(seen, AgentDeploymentStage::Failed);
        co_return;
      };
      std::exception_ptr failure;
      try {
        co_await made->connectionState().Watch().Collect(onState);
      } catch (const WatchEnded&) {
        // The client has closed: the watch is over.
      } catch (...) {
        // A cancellation is not rethrown here because it too must end the attempt unsuccessful; it
        // passes on below.
        failure = std::current_exception();
      }
      tracker->finishAttempt(false);
      if (failure) std::rethrow_exception(failure);
    };
    taskScope.Launch(watcher, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("AgentDeploymentStage_" + logId)),
                                                rt::Start::kUndispatched));
  }

  void startActivities(const std::shared_ptr<AgentClient>& made, const ConnectionInfo& connectionInfo, const std::string& logId) {
    auto self = shared_from_this();
    auto run = [self, made, connectionInfo]() -> rt::Task<void> {
      auto inner = [self, made, connectionInfo](rt::Scope activityScope) -> rt::Task<void> {
        self->executeActivities(activityScope, made, connectionInfo);
        co_return;
      };
      co_await rt::SupervisorScope(inner);
    };
    taskScope.Launch(run, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("AgentStartupActivities_" + logId))));
  }

  void executeActivities(const rt::Scope& scope, const std::shared_ptr<AgentClient>& made, const ConnectionInfo& connectionInfo) {
    for (const auto& activity : activities) {
      auto self = shared_from_this();
      auto one = [self, activity, made, connectionInfo]() -> rt::Task<void> {
        std::function<rt::Task<void>()> body = [activity, made, connectionInfo]() -> rt::Task<void> {
          co_await activity->runActivity(made, connectionInfo);
        };
        std::exception_ptr failure;
        try {
          co_await client::AgentClientFuncs::ignoreFailures(body);
        } catch (...) {
          // A cancellation is not rethrown here because a closed client's end must stay quiet first; our
          // own cancellation passes on below (EnsureActive), the rest is logged.
          failure = std::current_exception();
        }
        if (!failure) co_return;
        if (exactClosed(failure)) co_return;
        co_await rt::EnsureActive();
        if (isCancellation(failure)) std::rethrow_exception(failure);
        self->logger->error("Agent startup activity " + activity->simpleName() + " failed", failure);
      };
      scope.Launch(one);
    }
  }

  // The failure itself when it is exactly an AgentClosedException (not a subclass), else nothing.
  static const client::AgentClosedException* exactClosed(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const client::AgentClosedException& closed) {
      return typeid(closed) == typeid(client::AgentClosedException) ? &closed : nullptr;
    } catch (...) {
      // Any other failure is not the closed client's.
      return nullptr;
    }
  }

  void attachExitListener(const EntryPtr& entry, const std::string& handle) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto listener = [weak, entry, handle]() -> rt::Task<void> {
      std::shared_ptr<AgentClient> made;
      std::exception_ptr failure;
      try {
        made = co_await entry->pendingClient.Await();
      } catch (...) {
        // A failed creation ends the listener quietly; a cancellation of the wait passes on below.
        failure = std::current_exception();
      }
      if (failure) {
        co_await rt::EnsureActive();
        co_return;
      }
      auto closed = [](const client::AgentConnectionState& state) { return isClosed(state); };
      co_await made->connectionState().Watch().First(closed);
      auto self = weak.lock();
      if (!self) co_return;
      self->logger->info("Client " + entry->logId + " has been closed. Removing its entry");
      self->evictEntry(handle, entry);
    };
    taskScope.Launch(listener, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("Attach exit listener for " + entry->logId))));
  }

  rt::Task<std::shared_ptr<AgentClient>> get(std::string handle, std::shared_ptr<const AgentConnection> existing, bool failFast) {
    EntryPtr entry = acquireClientEntry(handle, existing, failFast);
    std::shared_ptr<AgentClient> made;
    std::exception_ptr failure;
    try {
      made = co_await entry->pendingClient.Await();
      if (isClosed(made->connectionState().Get())) {
        evictEntry(handle, entry);
        made = co_await get(handle, existing, failFast);
      }
    } catch (...) {
      // Released below with the failure's cancellation, then passed on.
      failure = std::current_exception();
    }
    releaseClientEntry(handle, entry, failure && isCancellation(failure) ? failure : nullptr);
    if (failure) std::rethrow_exception(failure);
    co_return made;
  }

  // The stages of the handle's entry, switching to each new entry; absent while there is none. Both
  // sources feed one channel, so that every value is emitted from the collecting task itself.
  rt::Flow<std::optional<AgentDeploymentStage>> deploymentStage(std::string handle) {
    auto self = shared_from_this();
    return rt::MakeFlow<std::optional<AgentDeploymentStage>>(
        [self, handle](rt::FlowCollector<std::optional<AgentDeploymentStage>>& out) -> rt::Task<void> {
          EntryPtr current = entryIn(self->entries.Get(), handle);
          while (true) {
            EntryPtr next;
            auto follow = [&](rt::Scope scope) -> rt::Task<void> {
              rt::Channel<StageEvent> events(rt::kUnlimited);
              rt::JobPtr stages;
              if (current) {
                auto watchStages = [&current, events]() -> rt::Task<void> {
                  auto send = [events](std::optional<AgentDeploymentStage> stage) -> rt::Task<void> { co_await events.Send(StageEvent(stage)); };
                  co_await current->deploymentStage.Watch().Collect(send);
                };
                stages = scope.Launch(watchStages);
              }
              auto watchEntries = [&self, &handle, &current, events]() -> rt::Task<void> {
                auto changed = [&](const Entries& map) { return entryIn(map, handle) != current; };
                Entries map = co_await self->entries.Watch().First(changed);
                StageEvent switched = EntrySwitch{entryIn(map, handle)};
                co_await events.Send(std::move(switched));
              };
              scope.Launch(watchEntries);
              if (!current) co_await out.Emit(std::nullopt);
              while (true) {
                StageEvent event = co_await events.Receive();
                if (auto* entrySwitch = std::get_if<EntrySwitch>(&event)) {
                  next = entrySwitch->next;
                  if (stages) stages->Cancel();
                  co_return;
                }
                co_await out.Emit(std::get<std::optional<AgentDeploymentStage>>(event));
              }
            };
            co_await rt::CoroutineScope(follow);
            current = next;
          }
        });
  }
};

DaemonAgentClientProvider::DaemonAgentClientProvider(rt::Scope taskScope,
                                                     std::shared_ptr<app::daemon::openssh::impl::SshConnectionService> sshConnectionService,
                                                     std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> promptHandlerRegistry,
                                                     std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> connectionRegistry,
                                                     std::vector<std::shared_ptr<AgentConnectionActivity>> activities, AgentClientProviderSeams seams)
    : impl_(std::make_shared<Impl>()) {
  if (!promptHandlerRegistry || !connectionRegistry) throw quill::util::IllegalArgumentException("The provider needs its registries");
  if (!sshConnectionService && !seams.deployRun) throw quill::util::IllegalArgumentException("The provider needs the SSH connection service");
  impl_->taskScope = std::move(taskScope);
  impl_->sshConnectionService = sshConnectionService;
  impl_->promptHandlerRegistry = std::move(promptHandlerRegistry);
  impl_->connectionRegistry = std::move(connectionRegistry);
  impl_->activities = std::move(activities);
  impl_->logger = seams.logger ? seams.logger : app::logger::taggedLogger("DaemonAgentClientProvider");
  if (!seams.deployRun) {
    seams.deployRun = [sshConnectionService](const ConnectionInfo& info, std::shared_ptr<app::daemon::openssh::SshPromptHandler> prompts) {
      return DaemonAgentConnectionDeployer::engineRun(sshConnectionService, std::move(prompts), info);
    };
  }
  if (!seams.makeClient) seams.makeClient = factoryMaker();
  impl_->seams = std::move(seams);
}

DaemonAgentClientProvider::~DaemonAgentClientProvider() = default;

rt::Task<void> DaemonAgentClientProvider::withClientVoid(std::string connectionHandle,
                                                         std::function<rt::Task<void>(std::shared_ptr<AgentClient>)> block,
                                                         AgentClientOptions options) {
  std::shared_ptr<AgentClient> made = co_await impl_->get(std::move(connectionHandle), options.existingConnection, options.failFast);
  std::function<rt::Task<void>()> section = [&block, made]() -> rt::Task<void> { co_await block(made); };
  co_await made->nonClosable<void>(options.name.value_or(""), section);
}

rt::Task<std::shared_ptr<AgentClient>> DaemonAgentClientProvider::get(std::string connectionHandle,
                                                                      std::shared_ptr<const AgentConnection> existingConnection, bool failFast) {
  co_return co_await impl_->get(std::move(connectionHandle), std::move(existingConnection), failFast);
}

rt::Flow<std::optional<AgentDeploymentStage>> DaemonAgentClientProvider::deploymentStage(std::string connectionHandle) const {
  return impl_->deploymentStage(std::move(connectionHandle));
}

bool DaemonAgentClientProvider::isSnapshotAllowed() {
  return quill::util::EnvironmentVariable("VELMORA_DAEMON_ALLOW_SNAPSHOT_SATCHEL_AGENT") == "true";
}

}  // namespace app::daemon::endpoints::remDev::server
