#include "daemon/toolagent/client/system_connection.h"

#include "daemon/endpoints/runtime/client/ws_funcs.h"

namespace app::daemon::agent::client::impl {

namespace rt = quill::runtime;
namespace ws = app::daemon::agent::endpoints::system::shared::ws;
namespace runtime = app::daemon::endpoints::runtime;
using runtime::shared::Channel;

handshake::AgentHandshakeVersionNumber ToHandshakeVersionNumber(const ws::AgentVersion& version) {
  return {version.number, version.date, version.agentVersion};
}

bool IsUnsupportedAgentSystemConnection(const std::exception_ptr& failure) {
  for (std::exception_ptr link = failure; link; link = quill::util::CauseOf(link)) {
    try {
      std::rethrow_exception(link);
    } catch (const UnsupportedAgentSystemConnectionException&) {
      return true;
    } catch (const runtime::client::WebSocketHandshakeException& e) {
      // The system connection is the only WebSocket opened here: its upgrade refused with 404.
      if (e.status() == 404) return true;
    } catch (...) {
      // Any other link of the chain is looked through.
    }
  }
  return false;
}

AgentSystemConnectionSetupResult AgentSystemConnectionManager::mapSetupFailure(const Settings& settings, const std::exception_ptr& failure) {
  if (IsUnsupportedAgentSystemConnection(failure)) return setup::TryLegacy{};
  if (runtime::shared::IsConnectionError(failure)) {
    settings.logger->debug("Agent system connection setup failed", failure);
  } else {
    settings.logger->warn("Agent system connection setup failed", failure);
  }
  return setup::RetryDeployment{};
}

rt::Task<AgentSystemConnectionSetupResult> AgentSystemConnectionManager::establish(std::shared_ptr<AgentHttpClient> client,
                                                                                   AgentTransportSystemConnectionCallbacks callbacks) {
  Result result;
  auto self = std::make_shared<rt::JobPtr>();
  auto body = [settings = settings_, client, callbacks, result, self]() -> rt::Task<void> {
    co_await runConnection(settings, client, callbacks, result, self);
  };
  *self = scope_.Launch(body, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("Agent system connection")), rt::Start::kLazy));
  (*self)->Start();
  std::optional<AgentSystemConnectionSetupResult> outcome;
  try {
    outcome = co_await result.Await();
  } catch (...) {
    // The caller's cancellation, or a failure that ended the connection: the job goes, the failure on.
    (*self)->Cancel();
    throw;
  }
  if (!std::holds_alternative<setup::Connected>(*outcome)) (*self)->Cancel();
  co_return *outcome;
}

rt::Task<void> AgentSystemConnectionManager::runConnection(std::shared_ptr<const Settings> settings, std::shared_ptr<AgentHttpClient> client,
                                                           AgentTransportSystemConnectionCallbacks callbacks, Result result,
                                                           std::shared_ptr<rt::JobPtr> self) {
  bool connected = false;
  bool dropped = false;
  std::exception_ptr ended;
  auto exchange = [&](Channel<ws::SystemConnectionServerMessage> incoming, Channel<ws::SystemConnectionClientMessage> outgoing) -> rt::Task<void> {
    // The welcome, within its time limit.
    auto receive = [&]() -> rt::Task<ws::SystemConnectionServerMessage> { co_return co_await incoming.Receive(); };
    const ws::SystemConnectionServerMessage first = co_await rt::WithTimeout(AgentClientConsts::systemConnectionHandshakeTimeout, receive);
    const auto* welcome = std::get_if<ws::Welcome>(&first);
    if (!welcome) throw quill::util::IllegalStateException("Expected system connection welcome, got " + quill::records::ValueText(first));
    const bool fits = handshake::IsCompatible(settings->versionChecker, settings->expectedAgentVersion, ToHandshakeVersionNumber(welcome->agentVersion));
    if (!fits) {
      ws::SystemConnectionClientMessage update = ws::UpdateNeeded{welcome->concurrentConnection};
      co_await outgoing.Send(update);
      auto answer = [&]() -> rt::Task<void> { co_await incoming.ReceiveCatching(); };
      co_await rt::WithTimeoutOrNull(AgentClientConsts::updateRequestTimeout, answer);
      result.Complete(AgentSystemConnectionSetupResult(setup::RetryDeployment{}));
      co_return;
    }
    ws::SystemConnectionClientMessage fine = ws::UpdateNotNeeded{false};
    co_await outgoing.Send(fine);
    connected = true;
    result.Complete(AgentSystemConnectionSetupResult(setup::Connected{*self}));
    // Watching: exactly one more message, or the end; the callbacks run after the socket has closed.
    try {
      const ws::SystemConnectionServerMessage next = co_await incoming.Receive();
      if (std::holds_alternative<ws::DropConnection>(next)) {
        dropped = true;
        co_return;
      }
      ended = std::make_exception_ptr(
          quill::util::IllegalStateException("Unexpected system connection welcome: " + quill::records::ValueText(next)));
    } catch (...) {  // the socket's end (an abnormal close cancels this too); our own is told apart below
      ended = std::current_exception();
    }
  };
  std::exception_ptr failure;
  try {
    runtime::shared::InOutSerializers<ws::SystemConnectionServerMessage, ws::SystemConnectionClientMessage> serializers;
    co_await runtime::client::WsFuncs::clientWebSocketInOut(client->http(), std::string(AgentClientConsts::AGENT_SYSTEM_CONNECTION_ENDPOINT),
                                                            serializers, exchange);
  } catch (...) {  // our own cancellation is told apart below; any other failure is the set-up's outcome
    failure = std::current_exception();
  }
  if (!(*self)->IsActive()) co_return;  // the connection was given up: nothing to report
  if (!connected) {
    // An update request has settled the outcome already; otherwise the socket ended early.
    if (failure) {
      result.Complete(mapSetupFailure(*settings, failure));
    } else if (result.Complete(AgentSystemConnectionSetupResult(setup::RetryDeployment{}))) {
      settings->logger->debug("Agent system connection ended before its set-up was complete");
    }
    co_return;
  }
  if (dropped) {
    co_await callbacks.onDropConnection();
  } else {
    co_await callbacks.onDisconnected(ended ? ended : failure);
  }
}

}  // namespace app::daemon::agent::client::impl
