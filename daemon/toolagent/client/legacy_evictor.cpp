#include "daemon/toolagent/client/legacy_evictor.h"

#include "daemon/toolagent/client/agent_http.h"
#include "daemon/toolagent/handshake/socket_lines.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::agent::client {

namespace rt = quill::runtime;
using handshake::SocketLineStream;

quill::runtime::Task<void> RpcHandshakeLegacyAgentEvictor::requestLegacyAgentQuit(const AgentConnection& connection) {
  std::exception_ptr failure;
  try {
    auto blocking = [this, &connection]() -> rt::Task<void> {
      evict(connection);
      co_return;
    };
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), blocking);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    // Cancellation was rethrown above; every other failure only ends the courtesy and is logged.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await rt::EnsureActive();  // a cancelled caller gets its cancellation, not a log line
  logger_->warn("Legacy agent eviction over RPC failed; forceful redeploy will proceed anyway", failure);
}

void RpcHandshakeLegacyAgentEvictor::evict(const AgentConnection& connection) {
  if (!connection.rpc) {
    logger_->info("No RPC endpoint available for legacy agent eviction; skipping");
    return;
  }
  const AgentConnection& c = connection;
  const AgentConnection rpcAsRest{*c.rpc, std::nullopt, c.authToken, c.proxy, {}};
  if (!AgentHttpClientFuncs::mayCarryToken(rpcAsRest)) {
    logger_->warn("Not sending the agent's token to " + c.rpc->host + " in the clear; skipping legacy agent eviction");
    return;
  }
  const auto port = static_cast<uint16_t>(c.rpc->port);
  auto stream = c.proxy ? SocketLineStream::connectThroughSocks5(c.proxy->host, c.proxy->port, c.rpc->host, port, kReadTimeout)
                        : SocketLineStream::connect(c.rpc->host, port, kReadTimeout);
  if (c.authToken) stream->write(c.authToken->value);
  handshake::AgentHandshakeProcedure procedure(versionProvider_, handshake::checker::Exact{});
  handshake::AcceptRedeployDecisions decisions;
  const auto result = procedure.clientRedeployProbe(*stream, *stream, decisions, true);
  logger_->info("Legacy agent eviction handshake finished: " + quill::records::ValueText(result));
}

}  // namespace app::daemon::agent::client
