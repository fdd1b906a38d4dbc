#include "daemon/toolagent/client/transport_manager.h"

#include "applib/worker/worker.h"

#include <mutex>
#include <typeinfo>

namespace app::daemon::agent::client {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::shared::IsConnectionError;
using app::daemon::toolagent::records::StatusResponse;

std::string toString(const RedeployInfo& info) {
  return "RedeployInfo(forcefulDeployAttempts=" + std::to_string(info.forcefulDeployAttempts) +
         ", evictionConnectionDetails=" + (info.evictionConnectionDetails ? toString(*info.evictionConnectionDetails) : "null") +
         ", lastDeploymentFailure=" + (info.lastDeploymentFailure ? quill::util::MessageOf(info.lastDeploymentFailure) : "null") +
         ", forcefulDeploy=" + (info.forcefulDeploy ? "true" : "false") + ")";
}

DefaultAgentTransportManagerFuncs::Signature DefaultAgentTransportManagerFuncs::failureSignature(const std::exception_ptr& failure) {
  Signature signature;
  for (std::exception_ptr link = failure; link && signature.size() < 10; link = quill::util::CauseOf(link)) {
    try {
      std::rethrow_exception(link);
    } catch (const quill::util::Error& error) {
      signature.emplace_back(typeid(error).name(), error.message());
    } catch (const std::exception& error) {
      signature.emplace_back(typeid(error).name(), std::string(error.what()));
    } catch (...) {
      // A failure that is no exception class has neither a type name nor a message to compare.
      signature.emplace_back("unknown", std::nullopt);
    }
  }
  return signature;
}

bool DefaultAgentTransportManagerFuncs::isSameFailureAs(const std::exception_ptr& previous, const std::exception_ptr& current) {
  return previous && failureSignature(previous) == failureSignature(current);
}

rt::Duration DefaultAgentTransportManagerFuncs::launchRetryDelay(int32_t attempt, const AgentTransportTimings& timings) {
  if (attempt < 1) throw quill::util::IllegalArgumentException("Unexpected attempt number " + std::to_string(attempt));
  return attempt <= AgentClientConsts::MIN_LAUNCH_RETRY_DELAY_ATTEMPTS ? timings.minLaunchRetryDelay : timings.maxLaunchRetryDelay;
}

struct DefaultAgentTransportManager::Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<app::logger::Logger> agentLogger;
  std::shared_ptr<AgentDeployer> deployer;
  DefaultAgentTransportFactory transportFactory{nullptr};
  std::shared_ptr<impl::AgentSystemConnectionManager> systemConnectionManager;
  std::shared_ptr<LegacyAgentEvictor> legacyAgentEvictor;
  AgentTransportTimings timings;
  rt::Mutex stateMutex;
  AgentConnectionStateVar state{state::Connecting{}};
  impl::AgentTransportSystemConnectionCallbacks systemConnectionCallbacks;
  mutable std::mutex redeployMutex;
  RedeployInfo redeploy;
  rt::JobPtr reconnectionJob;
  std::optional<state::Connected> heldConnected;  // the last Connected value set and not yet released

  RedeployInfo redeployInfo() const {
    std::lock_guard lock(redeployMutex);
    return redeploy;
  }
  template <class F>
  void changeRedeployInfo(F change) {
    std::lock_guard lock(redeployMutex);
    RedeployInfo next = redeploy;
    change(next);
    redeploy = std::move(next);
  }
  void resetRedeployInfo() {
    std::lock_guard lock(redeployMutex);
    redeploy = RedeployInfo{};
  }
  std::shared_ptr<const AgentConnection> takePendingEviction() {
    std::lock_guard lock(redeployMutex);
    return std::exchange(redeploy.evictionConnectionDetails, nullptr);
  }

  // Gives the details up (ends their SSH process); never fails and needs no wait, so it also runs on
  // the way out of a cancelled handling.
  void closeConnectionDetails(const AgentConnection& details) {
    try {
      if (details.closeSshProcess) details.closeSshProcess();
    } catch (...) {
      // Giving the connection up is best effort: a failure is logged, never passed to the caller.
      agentLogger->warn("Failed to close the agent connection", std::current_exception());
    }
  }

  Task<std::optional<StatusResponse>> checkAgentStatusInternal(AgentHttpClient& client) {
    std::exception_ptr failure;
    try {
      co_return co_await AgentHttpClientFuncs::status(client, *agentLogger);
    } catch (...) {
      // Judged below, once the task is known to be still active (a cancellation leaves there).
      failure = std::current_exception();
    }
    co_await rt::EnsureActive();
    if (IsConnectionError(failure)) {
      agentLogger->debug("Agent transport failed /status", failure);
    } else {
      agentLogger->error("Agent transport failed /status", failure);
    }
    co_return std::nullopt;
  }

  // The status request may take its whole limit: it runs without the state mutex, and the state
  // moves only if it still holds the Connected value that was checked.
  Task<void> checkResponding() {
    co_await stateMutex.Lock();
    const AgentConnectionState value = state.Get();
    stateMutex.Unlock();
    const auto* connected = std::get_if<state::Connected>(&value);
    if (!connected) co_return;
    const std::optional<StatusResponse> status = co_await checkAgentStatusInternal(*connected->apiHttpClient);
    if (status) co_return;
    co_await stateMutex.Lock();
    if (state.CompareAndSet(value, state::Connecting{})) {
      agentLogger->info("Agent state Connected -> Connecting");
      connected->apiHttpClient->close();
      if (connected->systemConnectionJob) connected->systemConnectionJob->Cancel();
    }
    stateMutex.Unlock();
  }

  Task<ConnectedTransport> forceConnection() {
    co_await stateMutex.Lock();
    const AgentConnectionState value = state.Get();
    if (std::holds_alternative<state::ConnectionFailure>(value)) {
      agentLogger->info("Agent state ConnectionFailure -> Connecting");
      resetRedeployInfo();
      state.CompareAndSet(value, state::Connecting{});
    }
    stateMutex.Unlock();
    if (std::holds_alternative<state::Closed>(value)) throw AgentClosedException();
    co_return co_await impl::awaitConnected(state);
  }

  // The system connection's end and the agent's drop request, each under the state mutex.
  Task<void> onDisconnected(std::exception_ptr cause) {
    co_await stateMutex.Lock();
    const AgentConnectionState value = state.Get();
    if (const auto* connected = std::get_if<state::Connected>(&value)) {
      agentLogger->info("Agent state Connected -> Connecting", cause);
      connected->apiHttpClient->close();
      state.CompareAndSet(value, state::Connecting{});
    }
    stateMutex.Unlock();
  }
  Task<void> onDropConnection() {
    co_await stateMutex.Lock();
    const AgentConnectionState value = state.Get();
    if (const auto* connected = std::get_if<state::Connected>(&value)) {
      agentLogger->info("Agent state Connected -> ConnectionFailure(DroppedByAgent)");
      if (connected->systemConnectionJob) connected->systemConnectionJob->Cancel();
      connected->apiHttpClient->close();
      state::ConnectionFailure dropped{DroppedByAgent{}};
      state.CompareAndSet(value, dropped);
    }
    stateMutex.Unlock();
  }

  Task<void> checkAfterLaunchResponding(std::shared_ptr<const AgentConnection> details) {
    bool handedOver = false;
    std::shared_ptr<AgentHttpClient> client;
    rt::JobPtr systemConnectionJob;
    std::exception_ptr failure;
    co_await stateMutex.Lock();
    try {
      if (!std::holds_alternative<state::Connecting>(state.Get())) throw quill::util::IllegalStateException("Check failed.");
      client = transportFactory.createHttpClient(*details);
      const impl::AgentSystemConnectionSetupResult setup = co_await systemConnectionManager->establish(client, systemConnectionCallbacks);
      if (const auto* connected = std::get_if<impl::setup::Connected>(&setup)) {
        systemConnectionJob = connected->systemConnectionJob;
        const std::optional<StatusResponse> status = co_await checkAgentStatusInternal(*client);
        if (!status) throw RetryableDeploymentFailure("Agent does not respond after successful launcher execution");
        const state::Connected established{client, details, systemConnectionJob};
        holdConnected(established);
        state.Set(established);
        handedOver = true;
        resetRedeployInfo();
        agentLogger->info("Agent state Connecting -> Connected");
      } else if (std::holds_alternative<impl::setup::TryLegacy>(setup)) {
        changeRedeployInfo([&details](RedeployInfo& info) {
          info.evictionConnectionDetails = details;
          info.forcefulDeploy = true;
        });
        throw RetryableDeploymentFailure(
            "Agent does not support the /system/connection WebSocket handshake. Will evict it over RPC and force redeploy");
      }
    } catch (...) {
      // Whatever ended the check (cancellation included) is passed on once the attempt's own
      // resources are released and the mutex is free.
      failure = std::current_exception();
    }
    if (!handedOver) {
      if (systemConnectionJob) systemConnectionJob->Cancel();
      if (client) client->close();
    }
    stateMutex.Unlock();
    if (!handedOver && details != redeployInfo().evictionConnectionDetails) closeConnectionDetails(*details);
    if (failure) std::rethrow_exception(failure);
  }

  Task<void> deployTransport() {
    const RedeployInfo info = redeployInfo();
    if (info.forcefulDeploy) {
      if (info.forcefulDeployAttempts >= AgentClientConsts::MAX_FORCEFUL_DEPLOY_ATTEMPTS) {
        throw FatalDeploymentFailure("Giving up: agent could not be (re)deployed after " +
                                         std::to_string(AgentClientConsts::MAX_FORCEFUL_DEPLOY_ATTEMPTS) + " forceful attempts",
                                     info.lastDeploymentFailure);
      }
      changeRedeployInfo([](RedeployInfo& next) { ++next.forcefulDeployAttempts; });
      if (const std::shared_ptr<const AgentConnection> eviction = takePendingEviction()) {
        agentLogger->info("Evicting legacy agent over RPC before forceful redeploy (attempt " +
                          std::to_string(info.forcefulDeployAttempts + 1) + ")");
        std::exception_ptr failure;
        try {
          co_await legacyAgentEvictor->requestLegacyAgentQuit(*eviction);
        } catch (...) {
          // The old agent's details are given up in any case; the failure (a cancellation) goes on.
          failure = std::current_exception();
        }
        closeConnectionDetails(*eviction);
        if (failure) std::rethrow_exception(failure);
      }
    }
    const std::shared_ptr<const AgentConnection> details = co_await deployer->deployAgent(info.forcefulDeploy);
    if (!details) throw quill::util::IllegalStateException("The deployer gave no connection details");
    co_await checkAfterLaunchResponding(details);
  }

  // The error callback of the deployment attempts.
  void classifyDeploymentFailure(const std::exception_ptr& failure) {
    std::shared_ptr<const FatalDeploymentFailure> fatal;
    bool retryable = false;
    try {
      std::rethrow_exception(failure);
    } catch (const FatalDeploymentFailure& e) {
      fatal = std::make_shared<const FatalDeploymentFailure>(e);
    } catch (const RetryableDeploymentFailure&) {
      retryable = true;
    } catch (...) {
      // Any other failure is an unexpected one, retried below.
    }
    if (fatal) {
      agentLogger->error("Agent deployment failed with a fatal error, stop retries", failure);
      state::ConnectionFailure stopped{fatal};
      state.CompareAndSet(state::Connecting{}, stopped);
      return;
    }
    const bool repeated = DefaultAgentTransportManagerFuncs::isSameFailureAs(redeployInfo().lastDeploymentFailure, failure);
    if (retryable) {
      if (repeated) {
        agentLogger->debug("Agent deployment failed with a repeated retryable error, retry", failure);
      } else {
        agentLogger->warn("Agent deployment failed with a retryable error, retry", failure);
      }
    } else if (repeated) {
      agentLogger->debug("Agent deployment failed with a repeated unexpected error, retry", failure);
    } else {
      agentLogger->error("Agent deployment failed with an unexpected error, retry", failure);
    }
    const std::exception_ptr cause = retryable ? quill::util::CauseOf(failure) : nullptr;
    changeRedeployInfo([&](RedeployInfo& info) { info.lastDeploymentFailure = cause ? cause : failure; });
  }

  Task<void> handleConnecting() {
    const std::shared_ptr<Core> self = shared_from_this();
    std::exception_ptr ended;
    std::function<rt::Duration(int32_t)> delay = [self](int32_t attempt) {
      return DefaultAgentTransportManagerFuncs::launchRetryDelay(attempt, self->timings);
    };
    std::function<void(std::exception_ptr)> classify = [self](std::exception_ptr failure) { self->classifyDeploymentFailure(failure); };
    std::function<Task<void>(int32_t)> attempt = [self](int32_t) -> Task<void> { co_await self->deployTransport(); };
    try {
      co_await app::libraries::ex::retryForever(delay, classify, attempt);
    } catch (...) {
      // The handling ends only by cancellation (or a failure of the callbacks): clean up, pass it on.
      ended = std::current_exception();
    }
    if (const std::shared_ptr<const AgentConnection> eviction = takePendingEviction()) closeConnectionDetails(*eviction);
    std::rethrow_exception(ended);
  }

  Task<void> handleConnected(state::Connected connected) {
    const std::shared_ptr<Core> self = shared_from_this();
    std::exception_ptr ended;
    std::function<rt::Duration(int32_t)> delay = [self](int32_t) { return self->timings.pingDelay; };
    std::function<void(std::exception_ptr)> report = [self](std::exception_ptr failure) {
      self->agentLogger->error("Agent status check failed with an unexpected error", failure);
    };
    std::function<Task<void>(int32_t)> check = [self](int32_t) -> Task<void> { co_await self->checkResponding(); };
    try {
      co_await app::libraries::ex::retryForever(delay, report, check);
    } catch (...) {
      // Ends only by cancellation, when the state has left this Connected value: release it all.
      ended = std::current_exception();
    }
    releaseConnected(connected);
    std::rethrow_exception(ended);
  }

  // What a Connected value holds is released exactly once: by its handling when the state leaves it,
  // or, when the watch skipped that value or the task ended before its handling began, by the
  // handling of the next value or the end of the task, or by the holding of the next Connected value.
  // That last one is a value the state left for one equal to what the watch had seen last
  // (Connecting): the watch saw no change and the running attempts connected again.
  void holdConnected(const state::Connected& connected) {
    std::optional<state::Connected> previous;
    {
      std::lock_guard lock(redeployMutex);
      previous = std::exchange(heldConnected, connected);
    }
    if (previous && previous->connectionDetails != connected.connectionDetails) release(*previous);
  }
  void releaseConnected(const state::Connected& connected) {
    {
      std::lock_guard lock(redeployMutex);
      if (!heldConnected || heldConnected->connectionDetails != connected.connectionDetails) return;
      heldConnected.reset();
    }
    release(connected);
  }
  void release(const state::Connected& connected) {
    if (connected.systemConnectionJob) connected.systemConnectionJob->Cancel();
    connected.apiHttpClient->close();
    closeConnectionDetails(*connected.connectionDetails);
  }
  // Releases the held Connected value unless `next` is that value.
  void releaseHeldUnless(const AgentConnectionState* next) {
    std::optional<state::Connected> held;
    {
      std::lock_guard lock(redeployMutex);
      held = heldConnected;
    }
    const auto* connected = next ? std::get_if<state::Connected>(next) : nullptr;
    if (held && !(connected && connected->connectionDetails == held->connectionDetails)) releaseConnected(*held);
  }

  Task<void> handleState(AgentConnectionState value) {
    releaseHeldUnless(&value);
    if (std::holds_alternative<state::Connecting>(value)) {
      co_await handleConnecting();
    } else if (auto* connected = std::get_if<state::Connected>(&value)) {
      co_await handleConnected(*connected);
    } else if (std::holds_alternative<state::Closed>(value)) {
      throw quill::util::IllegalStateException("Shouldn't happen");
    }
    // ConnectionFailure: nothing until forceConnection or close moves the state on.
  }

  static Task<void> reconnect(std::shared_ptr<Core> core) {
    std::function<Task<void>(AgentConnectionState)> handle = [core](AgentConnectionState value) -> Task<void> {
      co_await core->handleState(std::move(value));
    };
    const rt::Flow<AgentConnectionState> values = core->state.Watch();
    std::exception_ptr ended;
    try {
      co_await impl::collectLatest(values, handle);
    } catch (...) {
      // The task ends only by cancellation (or an escaped failure); what is still held goes first.
      ended = std::current_exception();
    }
    core->releaseHeldUnless(nullptr);
    if (const std::shared_ptr<const AgentConnection> eviction = core->takePendingEviction()) core->closeConnectionDetails(*eviction);
    if (ended) std::rethrow_exception(ended);
  }
};

DefaultAgentTransportManager::DefaultAgentTransportManager(std::shared_ptr<app::logger::Logger> agentLogger,
                                                           std::shared_ptr<AgentDeployer> deployer, rt::Scope scope,
                                                           DefaultAgentTransportFactory transportFactory,
                                                           std::shared_ptr<impl::AgentSystemConnectionManager> systemConnectionManager,
                                                           std::shared_ptr<LegacyAgentEvictor> legacyAgentEvictor, AgentTransportTimings timings)
    : core_(std::make_shared<Core>()) {
  if (!deployer) throw quill::util::IllegalArgumentException("An agent transport manager needs a deployer");
  if (!legacyAgentEvictor) throw quill::util::IllegalArgumentException("An agent transport manager needs a legacy agent evictor");
  core_->agentLogger = std::move(agentLogger);
  core_->deployer = std::move(deployer);
  core_->transportFactory = std::move(transportFactory);
  core_->systemConnectionManager = std::move(systemConnectionManager);
  core_->legacyAgentEvictor = std::move(legacyAgentEvictor);
  core_->timings = timings;
  // The callbacks hold the core weakly: the connection's job must not keep a closed manager alive.
  const std::weak_ptr<Core> weak = core_;
  core_->systemConnectionCallbacks.onDisconnected = [weak](std::exception_ptr cause) -> Task<void> {
    if (const auto core = weak.lock()) co_await core->onDisconnected(std::move(cause));
  };
  core_->systemConnectionCallbacks.onDropConnection = [weak]() -> Task<void> {
    if (const auto core = weak.lock()) co_await core->onDropConnection();
  };
  auto body = [core = core_]() -> Task<void> { co_await Core::reconnect(core); };
  core_->reconnectionJob = scope.Launch(body, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("Reconnection Job")), rt::Start::kLazy));
  // Holds the core until the task has ended (the job drops its completion actions once run).
  core_->reconnectionJob->OnCompletion([core = core_](std::exception_ptr) {
    core->agentLogger->info("Reconnect job has completed");
    core->state.Set(state::Closed{});
  });
  core_->reconnectionJob->Start();
}

DefaultAgentTransportManager::~DefaultAgentTransportManager() { close(); }

const AgentConnectionStateVar& DefaultAgentTransportManager::connectionState() const { return core_->state; }

Task<ConnectedTransport> DefaultAgentTransportManager::awaitConnectedTransport() { co_return co_await impl::awaitConnected(core_->state); }

Task<ConnectedTransport> DefaultAgentTransportManager::forceConnection() {
  const std::shared_ptr<Core> core = core_;
  co_return co_await core->forceConnection();
}

Task<void> DefaultAgentTransportManager::checkResponding() {
  const std::shared_ptr<Core> core = core_;
  co_await core->checkResponding();
}

void DefaultAgentTransportManager::close() { core_->reconnectionJob->Cancel(); }

RedeployInfo DefaultAgentTransportManager::redeployInfo() const { return core_->redeployInfo(); }

}  // namespace app::daemon::agent::client
