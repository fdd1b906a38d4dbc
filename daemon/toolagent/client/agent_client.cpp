#include "daemon/toolagent/client/agent_client.h"

#include "applib/worker/duration_text.h"
#include "daemon/endpoints/runtime/client/ws_funcs.h"

#include <cstdio>
#include <random>

namespace app::daemon::agent::client {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::client::WsFuncs;
using app::daemon::endpoints::runtime::shared::IsConnectionError;

const rt::Scope& agentClientScope() {
  static const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "agent clients");
  return scope;
}

Task<std::shared_ptr<const AgentConnection>> AgentClient::getConnectionDetails() {
  const rt::Context context = co_await rt::CurrentContext();
  const auto element = context.Get<impl::AgentConnectionDetailsElement>();
  if (!element || !element->connectionDetails) {
    throw quill::util::IllegalStateException("Connection details aren't available in current context");
  }
  co_return element->connectionDetails;
}

namespace impl {

namespace {
std::string sectionId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()));
  return text;
}

// Runs `block` with the transport's connection details in the running task's context.
Task<void> runWithDetails(const ConnectedTransport& transport, const std::function<Task<void>(AgentHttpClient&)>& block) {
  auto run = [&transport, &block]() -> Task<void> { co_await block(*transport.apiHttpClient); };
  co_await rt::WithContext(rt::Context(std::make_shared<AgentConnectionDetailsElement>(transport.connectionDetails)), run);
}
}  // namespace

struct AgentClientImpl::Core {
  std::shared_ptr<app::logger::Logger> logger;
  std::shared_ptr<AgentTransportManager> transportManager;
  std::shared_ptr<app::logger::Logger> idleLogger;
  rt::StateVar<int32_t> activeUsages{0};
  rt::Duration idleDelay;
  rt::JobPtr idleJob;

  void close() {
    transportManager->close();
    if (idleJob) idleJob->Cancel();
  }

  static Task<void> watchIdle(std::shared_ptr<Core> core) {
    std::function<Task<void>(int32_t)> handle = [core](int32_t usages) -> Task<void> {
      if (usages != 0) {
        core->idleLogger->debug("Agent client is active. has " + std::to_string(usages) + " usages");
        co_return;
      }
      core->idleLogger->debug("Agent client is idle. Waiting " + app::worker::durationText(core->idleDelay));
      co_await rt::Delay(core->idleDelay);
      core->idleLogger->info("Agent client is idle. Closing");
      core->close();
    };
    const rt::Flow<int32_t> usages = core->activeUsages.Watch();
    co_await collectLatest(usages, handle);
  }
};

AgentClientImpl::AgentClientImpl(std::shared_ptr<app::logger::Logger> logger, std::shared_ptr<AgentTransportManager> transportManager,
                                 rt::Duration idleDelay, rt::Scope scope)
    : core_(std::make_shared<Core>()) {
  core_->idleLogger = app::logger::tag(logger, "AgentClientIdle");
  core_->logger = std::move(logger);
  core_->transportManager = std::move(transportManager);
  core_->idleDelay = idleDelay;
  auto watch = [core = core_]() -> Task<void> { co_await Core::watchIdle(core); };
  core_->idleJob = scope.Launch(watch, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("Agent client idle watch")), rt::Start::kLazy));
  core_->idleJob->Start();  // started once the job is stored: the watch may close the client
}

AgentClientImpl::~AgentClientImpl() { core_->close(); }

const AgentConnectionStateVar& AgentClientImpl::connectionState() const { return core_->transportManager->connectionState(); }

const rt::StateVar<int32_t>& AgentClientImpl::activeUsages() const { return core_->activeUsages; }

Task<ConnectedTransport> AgentClientImpl::forceConnection() { co_return co_await core_->transportManager->forceConnection(); }

void AgentClientImpl::close() { core_->close(); }

Task<void> AgentClientImpl::runRequest(std::function<Task<void>(AgentHttpClient&)> block) {
  const std::shared_ptr<Core> core = core_;
  int retries = 0;
  while (true) {
    const ConnectedTransport transport = co_await core->transportManager->awaitConnectedTransport();
    std::exception_ptr failure;
    try {
      co_await runWithDetails(transport, block);
      co_return;
    } catch (const rt::CancellationException&) {
      throw;
    } catch (...) {
      // Cancellation was rethrown above; the others are judged below (retried or passed on).
      failure = std::current_exception();
    }
    co_await rt::EnsureActive();  // a cancelled caller gets its cancellation, never a retry
    if (!IsConnectionError(failure)) std::rethrow_exception(failure);
    ++retries;
    core->logger->debug("Agent request failed, retry=" + std::to_string(retries), failure);
    if (retries > AgentClientConsts::MAX_REQUEST_RETRIES) std::rethrow_exception(failure);
    co_await core->transportManager->checkResponding();
  }
}

Task<void> AgentClientImpl::executeWebSocket(std::function<Task<void>(AgentHttpClient&)> block) {
  const std::shared_ptr<Core> core = core_;
  int retries = 0;
  while (true) {
    const ConnectedTransport transport = co_await core->transportManager->awaitConnectedTransport();
    std::exception_ptr failure;
    try {
      co_await runWithDetails(transport, block);
      co_return;
    } catch (const rt::CancellationException&) {
      if (!WsFuncs::isRetryableWebSocketFailure(std::current_exception())) throw;
      failure = std::current_exception();  // an abnormal close of the incoming channel, not our cancellation
    } catch (...) {
      // Cancellation was handled above; the others are judged below (retried or passed on).
      failure = std::current_exception();
    }
    co_await rt::EnsureActive();
    if (!WsFuncs::isRetryableWebSocketFailure(failure)) std::rethrow_exception(failure);
    ++retries;
    core->logger->debug("Agent WebSocket request failed, retry=" + std::to_string(retries), failure);
    if (retries == AgentClientConsts::MAX_REQUEST_RETRIES) {
      core->logger->warn("Multiple retries for WebSocket request failed. Retry=" + std::to_string(retries), failure);
    }
    co_await core->transportManager->checkResponding();
  }
}

Task<void> AgentClientImpl::runNonClosable(std::string name, std::function<Task<void>()> block) {
  const std::shared_ptr<Core> core = core_;
  const std::string id = sectionId();
  core->idleLogger->debug("Entering nonClosable section " + id + ". Name=" + name);
  core->activeUsages.Update([](int32_t usages) { return usages + 1; });
  std::exception_ptr failure;
  try {
    co_await block();
  } catch (...) {
    // Whatever ended the section (its cancellation included) is passed on once the count is down.
    failure = std::current_exception();
  }
  while (true) {
    const int32_t usages = core->activeUsages.Get();
    if (usages < 1) throw quill::util::IllegalStateException("Unexpected negative agent client usage count");
    if (core->activeUsages.CompareAndSet(usages, usages - 1)) break;
  }
  core->idleLogger->debug("nonClosable section finished " + id);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace impl

}  // namespace app::daemon::agent::client
