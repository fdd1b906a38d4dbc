#include "daemon/core/launcher/modes.h"

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "applib/uri/query.h"
#include "daemon/core/launcher/installation_funcs.h"
#include "daemon/core/launcher/launcher.h"
#include "daemon/core/launcher/service_client.h"
#include "daemon/core/shared/exit_code.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/logging/log_setup.h"
#include "daemon/os/platform/window_activation.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace app::daemon::launcher {

namespace rt = quill::runtime;
namespace client = app::daemon::endpoints::runtime::client;
using app::daemon::shared::DaemonExitCode;
using app::daemon::shared::DaemonExitCodeFuncs;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonVersion;
using Codes = DaemonExitCode::Launcher;

namespace {

Task<void> handOff(std::string link, std::shared_ptr<app::logger::TaggedLogger> log) {
  const DaemonRunningInfo running = co_await Launcher::ensureDaemonRunning();
  allowOtherWindowActivations();
  auto http = serviceClient(running.socketPath);
  auto request = http->request(client::http::verb::post, "http://localhost/internal/handleUri");
  request.set(client::http::field::content_type, "application/json");
  request.body() = HandleUri::requestBody(link);
  request.prepare_payload();
  co_await http->send(std::move(request));
  http->close();
  log->info("URI is sent to the daemon");
}

[[noreturn]] void handleUriInner(const std::vector<std::string>& args) {
  const auto log = app::logger::taggedLogger("handle-uri");
  log->info("Velmora Daemon URI Scheme Handler v" + DaemonVersion::CURRENT_STRING() + "\n" + DaemonPaths::debugInfo());
  if (args.size() != 2) {
    log->error("Expecting 2 arguments, got " + std::to_string(args.size()));
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  if (args[0] != HandleUri::HANDLE_URI_LAUNCH_ARG) {
    log->error("The first argument must be 'handleUri'");
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  if (!InstallationFuncs::isCurrentlyInstalled()) {
    log->error("The daemon must be run from " + quill::util::Utf8OfPath(DaemonPaths::currentDaemonExecutable()));
    DaemonExitCodeFuncs::exitProcess(Codes::UNKNOWN_LOCATION);
  }
  std::optional<app::uri::Uri> parsed;
  std::string loggable;
  try {
    parsed = app::uri::Uri::parse(args[1]);
    loggable = app::daemon::uri::handler::shared::DebugInfoFuncs::debugInfo(*parsed);
  } catch (...) {
    log->error("Invalid URI", std::current_exception());
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  log->info("Requested URI: '" + loggable + "'");
  const std::string scheme = parsed->scheme().value_or("null");
  if (scheme != "velmora") {
    log->error("Unsupported URI scheme '" + scheme + "'. Expecting 'velmora'");
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  rt::RunBlocking([&]() -> Task<void> { co_await handOff(args[1], log); });
  DaemonExitCodeFuncs::exitProcess(DaemonExitCode::SUCCESS);
}

Task<std::string> askDaemon(std::string sessionId, std::string prompt, std::shared_ptr<app::logger::TaggedLogger> log) {
  const DaemonRunningInfo running = co_await Launcher::ensureDaemonRunning();
  auto http = serviceClient(running.socketPath);
  auto request = http->request(client::http::verb::post, "http://localhost/internal/sshAskpass");
  request.set(client::http::field::content_type, "application/json");
  request.body() = SshAskpass::requestBody(sessionId, prompt);
  request.prepare_payload();
  auto answer = co_await http->send(std::move(request));
  http->close();
  if (answer.result_int() != 200) {
    log->error("Call to askpass service failed: " + std::to_string(answer.result_int()) + " " + std::string(answer.reason()));
    DaemonExitCodeFuncs::exitProcess(DaemonExitCode::FAILURE);
  }
  co_return answer.body();
}

[[noreturn]] void sshAskpassInner(const std::vector<std::string>& args, const std::shared_ptr<app::logger::TaggedLogger>& log) {
  log->info("Velmora Daemon SSH Askpass Handler v" + DaemonVersion::CURRENT_STRING() + "\n" + DaemonPaths::debugInfo());
  if (args.size() < 3) {
    log->error("Expecting 3 arguments, got " + std::to_string(args.size()));
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  if (args[0] != SshAskpass::SSH_ASKPASS_LAUNCH_ARG) {
    log->error("The first argument must be 'sshAskpass'");
    DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  }
  if (!InstallationFuncs::isCurrentlyInstalled()) {
    std::cout << "The daemon must be run from " << quill::util::Utf8OfPath(DaemonPaths::currentDaemonExecutable()) << std::endl;
    DaemonExitCodeFuncs::exitProcess(Codes::UNKNOWN_LOCATION);
  }
  std::string prompt = args[2];
  for (size_t i = 3; i < args.size(); ++i) prompt += " " + args[i];
  const std::string answer = rt::RunBlocking([&]() -> Task<std::string> { co_return co_await askDaemon(args[1], prompt, log); });
  std::cout << answer << std::endl;
  DaemonExitCodeFuncs::exitProcess(DaemonExitCode::SUCCESS);
}

}  // namespace

void VersionFuncs::versionMain(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != VERSION_LAUNCH_ARG) DaemonExitCodeFuncs::exitProcess(Codes::INVALID_ARGS);
  std::cout << DaemonVersion::CURRENT_STRING() << std::endl;
}

std::string HandleUri::requestBody(const std::string& link) { return "{\"uri\": " + nlohmann::json(link).dump() + "}"; }

std::optional<std::string> HandleUri::loggableForm(const std::string& link) {
  try {
    return app::daemon::uri::handler::shared::DebugInfoFuncs::debugInfo(app::uri::Uri::parse(link));
  } catch (const quill::util::Error&) {
    return std::nullopt;
  }
}

void HandleUri::handleUriMain(const std::vector<std::string>& args) {
  app::daemon::logging::LoggerSetupFuncs::withLogger(false, "handle-uri", [&] { handleUriInner(args); });
  DaemonExitCodeFuncs::exitProcess(DaemonExitCode::SUCCESS);
}

std::string SshAskpass::requestBody(const std::string& sessionId, const std::string& prompt) {
  nlohmann::ordered_json body;
  body["sessionId"] = sessionId;
  body["prompt"] = prompt;
  return body.dump();
}

void SshAskpass::sshAskpassMain(const std::vector<std::string>& args) {
  try {
    app::daemon::logging::LoggerSetupFuncs::withLogger(false, "ssh-askpass", [&] {
      const auto log = app::logger::taggedLogger("ssh-askpass");
      try {
        sshAskpassInner(args, log);
      } catch (...) {
        log->error(std::current_exception());
        DaemonExitCodeFuncs::exitProcess(DaemonExitCode::FAILURE);
      }
    });
  } catch (...) {
    std::cerr << app::logger::failureReport(std::current_exception()) << std::endl;
  }
  DaemonExitCodeFuncs::exitProcess(DaemonExitCode::FAILURE);
}

void allowOtherWindowActivations() {
#ifdef _WIN32
  app::daemon::os::platform::WindowActivationHelperFuncs::allowOtherWindowActivations(app::os::currentOs(),
                                                                                  app::daemon::os::platform::systemUser32);
#endif
}

}  // namespace app::daemon::launcher
