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

namespace {
// What a failed attempt of a REST or a WebSocket exchange leads to.
struct RetryRule {
  bool webSocket;
  bool retryable(const std::exception_ptr& failure) const {
    return webSocket ? WsFuncs::isRetryableWebSocketFailure(failure) : IsConnectionError(failure);
  }
  // The caller's own cancellation goes on at once; an abnormal close of a WebSocket's incoming channel
  // is a cancellation too, and is judged like any failure.
  bool judgesCancellation(const std::exception_ptr& failure) const { return webSocket && WsFuncs::isRetryableWebSocketFailure(failure); }
  const char* retryLine() const { return webSocket ? "Agent WebSocket request failed, retry=" : "Agent request failed, retry="; }
};

// Waits for a connected transport and runs `block` with it, again after each retryable failure with a
// status check of the agent in between: a REST exchange at most MAX_REQUEST_RETRIES times more, a
// WebSocket exchange without limit (with one warning at MAX_REQUEST_RETRIES).
Task<void> runWithRetries(const std::shared_ptr<app::logger::Logger>& logger, AgentTransportManager& transportManager,
                          const std::function<Task<void>(AgentHttpClient&)>& block, RetryRule rule) {
  int retries = 0;
  while (true) {
    const ConnectedTransport transport = co_await transportManager.awaitConnectedTransport();
    std::exception_ptr failure;
    try {
      co_await runWithDetails(transport, block);
      co_return;
    } catch (const rt::CancellationException&) {
      if (!rule.judgesCancellation(std::current_exception())) throw;
      failure = std::current_exception();
    } catch (...) {
      // Cancellation was handled above; the others are judged below (retried or passed on).
      failure = std::current_exception();
    }
    co_await rt::EnsureActive();  // a cancelled caller gets its cancellation, never a retry
    if (!rule.retryable(failure)) std::rethrow_exception(failure);
    ++retries;
    logger->debug(rule.retryLine() + std::to_string(retries), failure);
    if (!rule.webSocket && retries > AgentClientConsts::MAX_REQUEST_RETRIES) std::rethrow_exception(failure);
    if (rule.webSocket && retries == AgentClientConsts::MAX_REQUEST_RETRIES) {
      logger->warn("Multiple retries for WebSocket request failed. Retry=" + std::to_string(retries), failure);
    }
    co_await transportManager.checkResponding();
  }
}
}  // namespace

Task<void> AgentClientImpl::runRequest(std::function<Task<void>(AgentHttpClient&)> block) {
  const std::shared_ptr<Core> core = core_;
  const RetryRule rest{false};
  co_await runWithRetries(core->logger, *core->transportManager, block, rest);
}

Task<void> AgentClientImpl::executeWebSocket(std::function<Task<void>(AgentHttpClient&)> block) {
  const std::shared_ptr<Core> core = core_;
  const RetryRule webSocket{true};
  co_await runWithRetries(core->logger, *core->transportManager, block, webSocket);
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
