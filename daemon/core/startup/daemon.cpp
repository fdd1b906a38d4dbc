#include "daemon/core/startup/daemon.h"

#include "applib/http/default_http_client.h"
#include "applib/logger/daemon_tendril_logger.h"
#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "applib/nativecerts/native_trusted_certificates.h"
#include "applib/worker/duration_text.h"
#include "daemon/core/lock/lock.h"
#include "daemon/core/runtime/runtime_files.h"
#include "daemon/core/runtime/startup_reporter.h"
#include "daemon/core/server/server.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/core/startup/exceptions.h"
#include "daemon/core/startup/startup.h"
#include "daemon/logging/exit_code_log.h"
#include "daemon/logging/log_setup.h"
#include "daemon/observability/corvane_appender.h"

#include <iostream>
#include <thread>

namespace app::daemon::startup {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::logging::ExitCodeFuncs;
using app::daemon::logging::LoggerSetupFuncs;
using app::daemon::runtime::SocketInfoFuncs;
using app::daemon::shared::DaemonExitCode;
using app::daemon::shared::DaemonExitCodeFuncs;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonSocket;
using app::daemon::shared::DaemonVersion;
using app::daemon::shared::TestFeaturesFuncs;
using Main = DaemonExitCode::Main;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("daemon");
  return logger;
}

// The process-wide scope of jobs that outlive the daemon stack (the start-up reporter's).
const rt::Scope& globalScope() {
  static const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  return scope;
}

DaemonExitCode classify(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const GracefulIdleExitException&) {
    log()->info("Bye");
    return Main::IDLE_EXIT;
  } catch (const ShutdownException& shutdown) {
    log()->info("Bye (" + shutdown.reason() + ")");
    return Main::SHUTDOWN;
  } catch (const app::daemon::server::ServerConfigurationFailure&) {
    log()->error("Failed to configure the server", failure);
    return Main::SERVER_CONFIGURATION_FAILURE;
  } catch (const app::daemon::server::ServerStartFailure&) {
    log()->error("Failed to start the server", failure);
    return Main::SERVER_START_FAILURE;
  } catch (...) {
    log()->error("Failed to run the server", failure);
    return Main::SERVER_FAILURE;
  }
}

DaemonExitCode body(std::chrono::steady_clock::time_point startMark) {
  app::logger::registerDaemonTendrilLogger();
  log()->info("Velmora Daemon v" + DaemonVersion::CURRENT_STRING() + "\n" + DaemonPaths::debugInfo());
  auto config = app::daemon::config::ConfigFuncs::loadJsonConfig(DaemonPaths::dataDirectory() / "static_config.json");
  app::nativecerts::registerNativeTrustedCertificates();  // before the first outbound client
  auto provider = std::make_shared<app::daemon::network::DefaultHttpClientProvider>(DaemonVersion::CURRENT_STRING());
  app::daemon::observability::corvane::ReportingFuncs::sendErrorsToCorvane(provider, *config);
  try {
    return Daemon::innerMain(provider, startMark, config);
  } catch (...) {
    log()->error(std::current_exception());
    return Main::MAIN_FAILURE;
  }
}

}  // namespace

void Daemon::daemonMain(std::chrono::steady_clock::time_point startMark) {
  if (!ElevatedPrivilegeCheck::isSafeToRunWithCurrentPrivileges()) {
    std::cerr << "Refusing to run with unsafe elevated privileges" << std::endl;
    DaemonExitCodeFuncs::exitProcess(Main::ELEVATED_PRIVILEGES);
  }
  DaemonExitCodeFuncs::exitProcess(startUp(startMark));
}

DaemonExitCode Daemon::startUp(std::chrono::steady_clock::time_point startMark) {
  fs::path logFile;
  try {
    fs::create_directories(DaemonPaths::logDirectory());
    fs::create_directories(DaemonPaths::dataDirectory());
    logFile = LoggerSetupFuncs::daemonLogFile();
  } catch (...) {
    std::cerr << app::logger::failureReport(std::current_exception()) << std::flush;
    return Main::DIRECTORIES_FAILURE;
  }
  try {
    const DaemonExitCode code = LoggerSetupFuncs::withLogger(false, logFile, true, [&] { return body(startMark); });
    ExitCodeFuncs::appendExitCodeSafe(logFile, code);
    return code;
  } catch (...) {
    const auto failure = std::current_exception();
    std::cerr << app::logger::failureReport(failure) << std::flush;
    ExitCodeFuncs::appendFailureSafe(logFile, failure);
    ExitCodeFuncs::appendExitCodeSafe(logFile, Main::MAIN_FAILURE);
    return Main::MAIN_FAILURE;
  }
}

DaemonExitCode Daemon::innerMain(std::shared_ptr<HttpClientProvider> httpClientProvider,
                                 std::chrono::steady_clock::time_point startMark,
                                 std::shared_ptr<const config::DaemonConfig> config) {
  log()->debug("Acquiring instance lock...");
  const auto lock = app::daemon::lock::DaemonLock::tryLock();
  if (!lock) {
    log()->info("Another daemon is already running");
    return Main::SECONDARY_INSTANCE;
  }
  SocketInfoFuncs::writeDaemonSocketInfoSafe();
  std::unique_ptr<runtime::StartupReporter> reporter;
  try {
    reporter = std::make_unique<runtime::StartupReporter>(startMark, globalScope());
    reporter->writeNow();
  } catch (...) {
    log()->error("Failed to publish the process info", std::current_exception());
    return Main::MAIN_PROCESS_INFO_FAILURE;
  }
  const auto delay = TestFeaturesFuncs::serverStartupDelay();
  if (delay > std::chrono::nanoseconds::zero()) {
    log()->info("Delaying server startup by " + app::worker::durationText(delay) + " (test mode)");
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
  }
  log()->info("Starting the daemon server at " + DaemonSocket::socketPath() + "...");
  try {
    StartupFuncs::runDaemonBlocking(std::move(httpClientProvider), *reporter, std::move(config));
  } catch (...) {
    const DaemonExitCode code = classify(std::current_exception());
    // The reporter's jobs live in the process-wide scope and end with the process.
    reporter.release();
    return code;
  }
}

}  // namespace app::daemon::startup
