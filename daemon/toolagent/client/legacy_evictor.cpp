#include "daemon/toolagent/client/legacy_evictor.h"

#include "daemon/toolagent/client/agent_http.h"
#include "daemon/toolagent/handshake/socket_lines.h"
#include "kernel/runtime/runtime.h"

#include <mutex>

namespace app::daemon::agent::client {

namespace rt = quill::runtime;
using handshake::SocketLineStream;

namespace {

// The socket of one exchange, shared by the blocking call that uses it and the caller that may give
// the exchange up.
class Exchange {
 public:
  // False when the exchange was given up before the socket was open.
  bool attach(SocketLineStream& stream) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    stream_ = &stream;
    return true;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    stream_ = nullptr;
  }
  // Ends a blocked read or write at once; the call then fails, and nobody waits for its result.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (stream_) stream_->shutdown();
  }

 private:
  std::mutex mutex_;
  SocketLineStream* stream_ = nullptr;
  bool abandoned_ = false;
};

struct Target {
  AgentEndpoint rpc;
  std::optional<std::string> token;
  std::optional<SocksProxy> proxy;
};

// Blocking: connects, runs the handshake and gives the text form of its result.
std::string exchangeLines(const Target& target, const handshake::AgentHandshakeVersionProvider& versionProvider,
                          std::chrono::milliseconds readTimeout, Exchange& exchange) {
  const auto port = static_cast<uint16_t>(target.rpc.port);
  auto stream = target.proxy ? SocketLineStream::connectThroughSocks5(target.proxy->host, target.proxy->port, target.rpc.host, port, readTimeout)
                             : SocketLineStream::connect(target.rpc.host, port, readTimeout);
  if (!exchange.attach(*stream)) throw quill::util::IOException("The eviction was given up");
  std::exception_ptr failure;
  std::string result;
  try {
    if (target.token) stream->write(*target.token);
    handshake::AgentHandshakeProcedure procedure(versionProvider, handshake::checker::Exact{});
    handshake::AcceptRedeployDecisions decisions;
    result = quill::records::ValueText(procedure.clientRedeployProbe(*stream, *stream, decisions, true));
  } catch (...) {  // passed on once the caller can no longer reach the socket
    failure = std::current_exception();
  }
  exchange.detach();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace

quill::runtime::Task<void> RpcHandshakeLegacyAgentEvictor::requestLegacyAgentQuit(const AgentConnection& connection) {
  const AgentConnection& c = connection;
  if (!c.rpc) {
    logger_->info("No RPC endpoint available for legacy agent eviction; skipping");
    co_return;
  }
  const AgentConnection rpcAsRest{*c.rpc, std::nullopt, c.authToken, c.proxy, {}};
  if (!AgentHttpClientFuncs::mayCarryToken(rpcAsRest)) {
    logger_->warn("Not sending the agent's token to " + c.rpc->host + " in the clear; skipping legacy agent eviction");
    co_return;
  }
  // On the blocking pool, outside this task: a name look-up cannot be interrupted, and this task must
  // end when its caller is cancelled or its time is up.
  auto exchange = std::make_shared<Exchange>();
  rt::CompletableDeferred<std::string> finished;
  Target target{*c.rpc, c.authToken ? std::optional<std::string>(c.authToken->value) : std::nullopt, c.proxy};
  rt::dispatchers::Blocking()->Dispatch(
      [exchange, finished, target = std::move(target), versionProvider = versionProvider_, readTimeout = timings_.readTimeout] {
        try {
          finished.Complete(exchangeLines(target, versionProvider, readTimeout, *exchange));
        } catch (...) {  // to the caller, if it still waits
          finished.CompleteExceptionally(std::current_exception());
        }
      });
  std::exception_ptr failure;
  std::string result;
  try {
    auto wait = [finished]() -> rt::Task<std::string> { co_return co_await finished.Await(); };
    result = co_await rt::WithTimeout(timings_.exchangeTimeout, wait);
  } catch (...) {  // the socket goes first; then a cancelled caller gets its cancellation, others a log line
    failure = std::current_exception();
  }
  if (!failure) {
    logger_->info("Legacy agent eviction handshake finished: " + result);
    co_return;
  }
  exchange->abandon();
  co_await rt::EnsureActive();
  logger_->warn("Legacy agent eviction over RPC failed; forceful redeploy will proceed anyway", failure);
}

}  // namespace app::daemon::agent::client
