// A test build of the agent's serving: the real transports and dispatch, with test-only handlers
// bound to three methods (Test, ListDirectory, StartProcess) whose real handlers live elsewhere.
//
//   ombrix_test_agent [--address A] [--port P] [--use-tls] [--json-output] [--no-shutdown-on-disconnect]
//                     [--debug-log]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ombrix.pb.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/subscriber.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/serve_transport.h"
#include "test_service.h"

namespace asio = boost::asio;
using namespace ombrix;

int main(int argc, char** argv) {
  transport::ServeOptions options;
  bool debug_log = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      options.address = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--use-tls") {
      options.use_tls = true;
    } else if (arg == "--json-output") {
      options.json_output = true;
    } else if (arg == "--no-shutdown-on-disconnect") {
      options.no_shutdown_on_disconnect = true;
    } else if (arg == "--debug-log") {
      debug_log = true;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  // As in the agent itself: a peer that has gone makes writes fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  ombrix::logging::InstallDefaultSubscriber();
  // Debug logs the lines that tests wait for, such as the release of each connection.
  const bool trace = std::getenv("OMBRIX_TEST_TRACE") != nullptr;
  if (trace || debug_log) {
    const auto level = trace ? ombrix::logging::CategoryLevel::Trace : ombrix::logging::CategoryLevel::Debug;
    std::vector<std::pair<ombrix::logging::OmbrixLogCategory, ombrix::logging::CategoryLevel>> levels;
    for (const auto& category : ombrix::logging::ALL_LOG_CATEGORIES) levels.emplace_back(category, level);
    ombrix::logging::LOG_SUBSCRIBER()->SetLogLevels(level, levels);
  }

  asio::io_context io;
  auto shutdown = transport::ShutdownSignal::Create();
  auto factory = [](const transport::ServingContext&) {
    service::OmbrixGrpcServer server;
    testing_service::BindTestMethods(server);
    return server.AsCallHandler();
  };
  int status = 0;
  asio::co_spawn(io, transport::ServeTransport(options, factory, shutdown),
                 [&](std::exception_ptr failure, transport::ServeOutcome outcome) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       std::cerr << "ombrix: " << error.what() << "\n";
                     }
                     status = 1;
                   } else if (outcome == transport::ServeOutcome::kNotStarted) {
                     status = 1;
                   }
                   OMBRIX_INFO("ombrix_test_agent", "serving ended");
                   io.stop();
                 });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return status;
}
