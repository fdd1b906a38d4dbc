#include "ombrix/transport/serve_transport.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/transport/stdio_transport.h"
#include "ombrix/transport/vsock.h"

namespace ombrix::transport {

namespace asio = boost::asio;
namespace lg = ombrix::logging;

namespace {
constexpr std::string_view kTarget = "ombrix::grpc_stdio_server";
}

void WatchSigterm(const asio::any_io_executor& executor, ShutdownSignal shutdown) {
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) {
    OMBRIX_ERROR(kTarget, "Failed to install SIGTERM handler", {lg::Str("err", ec.message())});
    return;
  }
  signals->async_wait([signals, shutdown](boost::system::error_code error, int) {
    if (error) return;
    OMBRIX_INFO(kTarget, "Received SIGTERM, shutting down gracefully");
    shutdown.MarkShuttingDown();
  });
}

asio::awaitable<ServeOutcome> ServeTransport(ServeOptions options, ServiceFactory make_service,
                                             ShutdownSignal shutdown) {
  auto executor = co_await asio::this_coro::executor;
  std::string transport = "tcp";
  if (!options.address) {
    auto choice = RunProtocolExchange(options.in, options.out);
    if (auto* error = std::get_if<ExchangeError>(&choice)) {
      OMBRIX_ERROR(kTarget, "Failure during initial protocol exchange: " + error->text);
      co_return ServeOutcome::kNotStarted;
    }
    transport = std::get<std::string>(choice);
  }
  WatchSigterm(executor, shutdown);

  std::optional<TlsBootstrap> bootstrap;
  if (options.use_tls) {
    if (transport != "tcp") {
      OMBRIX_ERROR(kTarget, "TCP TLS was requested for a non-TCP transport", {lg::Str("protocol", transport)});
      co_return ServeOutcome::kNotStarted;
    }
    try {
      bootstrap = ReadTlsBootstrapFromStdin();
    } catch (const std::exception& error) {
      OMBRIX_ERROR(kTarget, "Failed to read TCP TLS bootstrap from stdin", {lg::Str("err", error.what())});
      co_return ServeOutcome::kNotStarted;
    }
  }

  auto tally = transport == "tcp" ? ConnectionTally::ForTcp(options.no_shutdown_on_disconnect)
                                  : ConnectionTally::NeverStopping();
  // Blocks of the special channel, pumped only on the vsock transport; elsewhere no client can take
  // them, and without queue ends a send fails at once (logged) instead of waiting for ever.
  BlockQueue to_agent, to_client;
  if (transport == "vsock") {
    to_agent = MakeBlockQueue();
    to_client = MakeBlockQueue();
  }
  auto special_channel = SpecialChannel::Create(executor, std::move(to_agent.receiver), std::move(to_client.sender));
  CallHandler service = make_service(ServingContext{transport, shutdown, tally, BinaryChannel(special_channel)});

  if (transport == "stdio") {
    SingleShotSource incoming(MakeStdioConnection(executor, shutdown, options.in, options.out));
    co_await ServeConnections(incoming, std::move(service), shutdown);
  } else if (transport == "vsock") {
    auto span = lg::SpanIfEnabled(lg::Level::Trace, "ombrix::-conn_mgr::serve_grpc_vsock", "ombrix::grpc_vsock_server");
    auto serving = ServeGrpcVsock(std::move(service), shutdown, options.out, std::move(to_agent.sender),
                                  std::move(to_client.receiver));
    co_await lifecycle::InSpan(std::move(span), std::move(serving));
  } else if (!options.address) {
    OMBRIX_ERROR(kTarget, "TCP server requires a port number");
    co_return ServeOutcome::kNotStarted;
  } else {
    TcpConnectionSpec listen_at{*options.address, options.port, options.json_output};
    co_await ServeGrpcTcp(std::move(listen_at), std::move(bootstrap), std::move(service), tally, shutdown, options.out);
  }
  co_return ServeOutcome::kServed;
}

}  // namespace ombrix::transport
