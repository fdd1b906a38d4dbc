// The serving subcommands of the `ombrix` program (ombrix/entry/serving.h).

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/entry/lifecycle/self_delete.h"
#include "ombrix/entry/serving.h"
#include "ombrix/logging/log.h"
#include "ombrix/entry/command_line.h"
#include "ombrix/service/agent_control.h"
#include "ombrix/service/agent_info.h"
#include "ombrix/service/external_cli_dir.h"
#include "ombrix/service/socket_setup.h"
#include "ombrix/service/files/file_handlers.h"
#include "ombrix/service/tree/tree_handlers.h"
#include "ombrix/service/search/search_handlers.h"
#include "ombrix/service/watching/watching_handlers.h"
#include "ombrix/service/tunnels/tunnel_handlers.h"
#include "ombrix/service/bridge/bridge_handlers.h"
#include "ombrix/service/processes/process_handlers.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/handlers/session_methods.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/service/service_bindings.h"
#include "ombrix/transport/serve_transport.h"
#include "ombrix/transport/stdio_transport.h"

namespace ombrix::entry {

namespace asio = boost::asio;

namespace {

// Serving runs on the workers. The main task waits for it by blocking its own thread (which runs
// nothing else), so that no worker holds work of the main context after the main task has ended.

// What every connection of one serving shares.
struct SharedServices {
  std::shared_ptr<service::caching::CachingLayer> caching;
  std::shared_ptr<service::files::FileService> files;
  std::shared_ptr<service::processes::ProcessService> processes;
  std::shared_ptr<service::tree::TemporaryEntries> temporaries;
  std::shared_ptr<service::tunnels::UnixSocketRegistry> unix_sockets;
  std::shared_ptr<bridge::ExternalCliBridge> external_clis;
};

// The agent's service: every method answers UNIMPLEMENTED until its handler is bound here. Every
// bound method passes through the handler frame and the agent's one caching layer.
transport::CallHandler MakeAgentService(const transport::ServingContext& context, const SharedServices& shared) {
  const auto& caching = shared.caching;
  service::OmbrixGrpcServer server;
  service::handlers::FramedServer framed(server, caching);
  service::BindHandlers(framed, std::make_shared<service::SocketSetupHandlers>(context.binary_channel));
  service::BindHandlers(framed, std::make_shared<service::AgentControlHandlers>(context.shutdown, context.tally));
  service::BindHandlers(framed, std::make_shared<service::handlers::SessionHandlers>(caching->streams()));
  service::BindHandlers(framed, std::make_shared<service::files::FileHandlers>(shared.files, context.binary_channel));
  service::BindHandlers(framed, std::make_shared<service::tree::TreeHandlers>(shared.files, shared.temporaries));
  service::BindHandlers(framed, std::make_shared<service::search::SearchHandlers>(shared.files->throttles()));
  service::BindHandlers(framed, std::make_shared<service::watching::WatchingHandlers>());
  service::BindHandlers(framed, std::make_shared<service::processes::ProcessHandlers>(shared.processes));
  service::BindHandlers(framed, std::make_shared<service::tunnels::TunnelHandlers>(shared.unix_sockets));
  service::BindHandlers(framed, std::make_shared<bridge::BridgeHandlers>(shared.external_clis));
  // The version text is the entry's, linked into the same program.
  service::BindHandlers(framed, std::make_shared<service::AgentInfoHandlers>(entry::BuildVersionText()));
  return server.AsCallHandler();
}

std::shared_ptr<service::caching::CachingLayer> StartCachingLayer(const asio::any_io_executor& workers) {
  auto caching = service::caching::CachingLayer::Create(workers);
  caching->StartSweeping();
  return caching;
}

// One file service for every connection; opened files that no call used for 30 minutes are closed.
std::shared_ptr<service::files::FileService> StartFileService(const asio::any_io_executor& workers) {
  auto files = service::files::FileService::Create();
  files->StartIdleSweep(workers, std::chrono::minutes(1));
  return files;
}

// The services that live per connection's executor, in the order they start.
void StartServices(SharedServices& shared, const asio::any_io_executor& executor, const transport::ShutdownSignal& shutdown) {
  shared.caching = StartCachingLayer(executor);
  shared.files = StartFileService(executor);
  shared.processes = std::make_shared<service::processes::ProcessService>(shutdown.ReceiverOnly());
}

// The bridge's directory, made on first use and removed once serving has stopped.
using BridgeDirectory = service::ExternalCliDirectory;
void CleanUp(BridgeDirectory& directory, bool self_delete_on_exit) { service::CleanUpAfterServing(directory, self_delete_on_exit); }

void DeleteTemporaries(const SharedServices& shared) {
  shared.temporaries->DeleteAll();
}

void RemoveLaunchers(const SharedServices& shared) {
  shared.external_clis->RemoveLaunchers();
}

transport::ServeOptions OptionsOf(const GrpcServerLaunch& launch) {
  transport::ServeOptions options;
  if (launch.connection.kind != ConnectionChoice::Kind::Negotiated) options.address = launch.connection.address;
  if (launch.connection.kind == ConnectionChoice::Kind::AddressAndPort) options.port = launch.connection.port;
  options.no_shutdown_on_disconnect = launch.no_shutdown_on_disconnect;
  options.use_tls = launch.use_tls;
  options.json_output = launch.json_output;
  return options;
}

}  // namespace

asio::awaitable<void> RunProtocolExchange(GrpcServerLaunch launch) {
  auto workers = lifecycle::AgentRuntime::Current().workers();
  auto shutdown = transport::ShutdownSignal::Create();
  auto bridge = std::make_shared<BridgeDirectory>();
  transport::ServeOutcome outcome;
  SharedServices shared;
  StartServices(shared, workers, shutdown);
  shared.temporaries = std::make_shared<service::tree::TemporaryEntries>();
  shared.unix_sockets = std::make_shared<service::tunnels::UnixSocketRegistry>();
  shared.external_clis = std::make_shared<bridge::ExternalCliBridge>(bridge);
  auto make_service = [shared](const transport::ServingContext& context) { return MakeAgentService(context, shared); };
  try {
    outcome = asio::co_spawn(workers, transport::ServeTransport(OptionsOf(launch), make_service, shutdown),
                             asio::use_future)
                  .get();
  } catch (const std::exception& error) {
    // A listener that cannot be bound or a port that cannot be reported: nothing is served.
    OMBRIX_ERROR("ombrix::grpc_tcp_server", "Failed to start the TCP server", {logging::Str("err", error.what())});
    lifecycle::ExitProcess(1);
  }
  DeleteTemporaries(shared);
  if (outcome == transport::ServeOutcome::kServed) {
    RemoveLaunchers(shared);
    CleanUp(*bridge, launch.self_delete_on_exit);
  }
  co_return;
}

asio::awaitable<void> RunMultiTransportServer(bool self_delete_on_exit) {
  auto workers = lifecycle::AgentRuntime::Current().workers();
  auto shutdown = transport::ShutdownSignal::Create();
  auto bridge = std::make_shared<BridgeDirectory>();
  SharedServices outside;
  outside.temporaries = std::make_shared<service::tree::TemporaryEntries>();
  outside.external_clis = std::make_shared<bridge::ExternalCliBridge>(bridge);
  asio::co_spawn(
      workers,
      [shutdown, outside]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        transport::ConnectionManager manager(executor, shutdown);
        auto tally = transport::ConnectionTally::NeverStopping();
        auto incoming = manager.Incoming();
        // Built outside the co_await: GCC 12 mishandles temporaries that live across a suspension.
        transport::ServingContext context{"multi", shutdown, tally, manager};
        SharedServices shared = outside;
        StartServices(shared, executor, shutdown);
        shared.unix_sockets = std::make_shared<service::tunnels::UnixSocketRegistry>();
        transport::CallHandler service = MakeAgentService(context, shared);
        co_await transport::ServeConnections(*incoming, std::move(service), shutdown);
      },
      asio::use_future)
      .get();
  DeleteTemporaries(outside);
  RemoveLaunchers(outside);
  CleanUp(*bridge, self_delete_on_exit);
  co_return;
}

}  // namespace ombrix::entry
