#include "ombrix/entry/main_task.h"

#include "ombrix/entry/command_line.h"
#include "ombrix/entry/dev_tools.h"
#include "ombrix/entry/external_cli.h"
#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/entry/print_env.h"
#include "ombrix/entry/self_check.h"
#include "ombrix/entry/serving.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/subscriber.h"

#include <unistd.h>

namespace ombrix::entry {
namespace {

using lifecycle::ExitProcess;

[[noreturn]] void EndWithParserOutput(const ParserExit& exit) {
  lifecycle::WriteStdout(exit.out);
  if (!exit.err.empty()) (void)!::write(2, exit.err.data(), exit.err.size());
  ExitProcess(exit.status);
}

#if OMBRIX_WITH_SERVING
boost::asio::awaitable<void> Serve(GrpcServerLaunch launch) { co_await RunProtocolExchange(std::move(launch)); }
boost::asio::awaitable<void> ServeMulti(bool self_delete) { co_await RunMultiTransportServer(self_delete); }
#else
[[noreturn]] void NoServing(const char* subcommand) {
  const std::string line = std::string("error: ") + subcommand + ": serving is not built into this executable\n";
  (void)!::write(2, line.data(), line.size());
  ExitProcess(1);
}
boost::asio::awaitable<void> Serve(GrpcServerLaunch) {
  NoServing("grpc-server");
  co_return;
}
boost::asio::awaitable<void> ServeMulti(bool) {
  NoServing("grpc-multi-transport-server");
  co_return;
}
#endif

boost::asio::awaitable<void> RunGrpcServer(const GrpcServer& options) {
  GrpcServerLaunch launch{{}, options.self_delete_on_exit, options.no_shutdown_on_disconnect, options.use_tls,
                          options.json_output};
  if (options.address && options.port) {
    launch.connection = {ConnectionChoice::Kind::AddressAndPort, *options.address, *options.port};
  } else if (options.address) {
    launch.connection = {ConnectionChoice::Kind::AddressOnly, *options.address, 0};
  } else if (options.port) {
    OMBRIX_ERROR("ombrix", "Invalid combination of address and port",
                 {logging::Raw("address", "None"), logging::Raw("port", "Some(" + std::to_string(*options.port) + ")")});
    // Refused: a launcher must not read this as a server that ran and ended normally.
    const std::string line = "error: '--port' needs '--address'; no transport was started\n";
    (void)!::write(2, line.data(), line.size());
    ExitProcess(2);
  }
  PrintSelfCheck(options.json_output);
  co_await Serve(std::move(launch));
}

}  // namespace

boost::asio::awaitable<void> RunMain(std::vector<std::string> arguments) {
  lifecycle::InstallExitOnPanicHook();
  try {
    logging::InstallDefaultSubscriber();
  } catch (const std::exception& e) {
    lifecycle::Panic(e.what());
  }
  auto parsed = ParseCommandLine(arguments);
  if (const auto* exit = std::get_if<ParserExit>(&parsed)) EndWithParserOutput(*exit);
  Args args = std::move(std::get<Args>(parsed));

  if (const auto* grpc = std::get_if<GrpcServer>(&args)) {
    co_await RunGrpcServer(*grpc);
  } else if (const auto* multi = std::get_if<GrpcMultiTransportServer>(&args)) {
    PrintSelfCheck(false);
    co_await ServeMulti(multi->self_delete_on_exit);
  } else if (std::holds_alternative<ExecExample>(args)) {
    ListEnvironment();
    co_await RunExecExample();
  } else if (const auto* print_env = std::get_if<PrintEnv>(&args)) {
    RunPrintEnv(*print_env);
  } else if (const auto* echo = std::get_if<UnixSocketEcho>(&args)) {
    RunUnixSocketEcho(*echo);
  } else if (const auto* proxy = std::get_if<UnixSocketProxy>(&args)) {
    RunUnixSocketProxy(*proxy);
  } else if (const auto* tcp = std::get_if<TcpSocketEchoServer>(&args)) {
    RunTcpSocketEchoServer(*tcp);
  } else if (std::holds_alternative<VsockEchoServer>(args)) {
    RunVsockEchoServer();
  } else if (std::holds_alternative<PrintTermInfo>(args)) {
    QueryTerminalSize();
  } else if (const auto* streams = std::get_if<StreamsEchoServer>(&args)) {
    RunStreamsEchoServer(streams->use_std_err);
  } else if (const auto* ext = std::get_if<ExternalCli>(&args)) {
    RunExternalCliClient(ext->entry, ext->remaining);
  }
}

}  // namespace ombrix::entry
