// The service wiring of the daemon stack: the start-up steps in their fixed order, the server objects
// and the server task.

#include "daemon/core/startup/server_objects.h"

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "applib/os/platform/windows_api.h"
#include "applib/os/win/registry_helper.h"
#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/apps/satchel/satchel_app.h"
#include "daemon/apps/satchel/satchel_uri_handling.h"
#include "daemon/apps/wiring/wiring.h"
#include "daemon/auth/authn/authn.h"
#include "daemon/auth/authn/requests.h"
#include "daemon/core/keychain/keychain.h"
#include "daemon/core/server/server.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/startup/agent_auth_state.h"
#include "daemon/core/startup/exceptions.h"
#include "daemon/core/startup/idle_exit_watcher.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"
#include "daemon/entities/keychain/secrets.h"
#include "daemon/ombrix/session.h"
#include "daemon/logging/log_housekeeper.h"
#include "daemon/observability/corvane_appender.h"
#include "daemon/openssh/impl/initialize.h"
#include "daemon/os/linux/linux_desktop.h"
#include "daemon/os/mac/mac_desktop.h"
#include "daemon/os/uri/handle_uri.h"
#include "daemon/os/win/win_desktop.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/agentlink/connection_activities.h"
#include "daemon/remdev/agentlink/project_collection.h"
#include "daemon/remdev/session/session_entity.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/base/native_text.h"

namespace app::daemon::startup {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::Plugin;
using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::runtime::StartupPhase;
using app::daemon::server::ServerFuncs;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::FeaturesFuncs;
using namespace std::chrono_literals;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("startup");
  return logger;
}

}  // namespace

namespace {

namespace desktop = app::daemon::os::desktop;
namespace linux_ = app::daemon::os::linux_;
namespace mac = app::daemon::os::mac;
namespace win = app::daemon::os::win;

std::shared_ptr<app::os::win::Win32RegistryHelper> windowsRegistry() {
  return std::make_shared<app::os::win::Win32RegistryHelper>(app::os::platform::nativeWindowsApi());
}

mac::MacInstallation macInstallation() {
  return mac::MacInstallation{DaemonPaths::currentBundleDirectory() / quill::util::PathOfUtf8(DaemonPaths::getBundleDirectoryName()),
                              DaemonPaths::currentBundleDirectory(), DaemonPaths::currentDaemonExecutable(),
                              quill::util::EnvironmentVariable(DaemonPaths::ENV_VELMORA_DAEMON_SNAPSHOT_BASE_PATH)};
}

// The scheme handler of this system; logs why it could not be made.
std::shared_ptr<const desktop::SystemUriSchemeHandler> systemUriSchemeHandler(const char* step) {
  try {
    switch (app::os::currentOs()) {
      case app::os::Os::Windows:
        return std::make_shared<const win::WinUriSchemeHandler>(windowsRegistry(), quill::util::Utf8OfPath(DaemonPaths::currentDaemonExecutable()));
      case app::os::Os::Mac:
        return std::make_shared<const mac::MacUriSchemeHandler>(macInstallation(), mac::nativeLaunchServices());
      case app::os::Os::Linux:
        return std::make_shared<const linux_::LinuxUriSchemeHandler>(linux_::DesktopDirectories::current(),
                                                                     DaemonPaths::currentDaemonExecutable());
    }
  } catch (...) {  // not a coroutine: nothing here can be cancelled
    log()->error(std::string("'") + step + "' failed", std::current_exception());
  }
  return nullptr;
}

std::unique_ptr<const app::daemon::applications::satchel::SystemSatchelAppLocator> systemSatchelAppLocator() {
  switch (app::os::currentOs()) {
    case app::os::Os::Windows:
      return std::make_unique<const win::WinSatchelAppLocator>(windowsRegistry());
    case app::os::Os::Mac:
      return std::make_unique<const mac::MacSatchelAppLocator>(mac::nativeLaunchServices());
    case app::os::Os::Linux:
      break;
  }
  return std::make_unique<const linux_::LinuxSatchelAppLocator>(linux_::DesktopDirectories::current());
}

// The application manager's installation, looked up once; a failure is logged and the start-up goes on.
Task<void> lookForAppInstallation() {
  std::exception_ptr failure;
  try {
    const auto locator = systemSatchelAppLocator();
    co_await app::daemon::applications::satchel::SystemSatchelAppLocatorFuncs::lookForAppInstallationPath(*locator);
  } catch (...) {  // kept for the check below: the wiring's own cancellation passes, any other is logged
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await rt::EnsureActive();
  log()->error("'lookForAppInstallationPath' failed", failure);
}

std::shared_ptr<desktop::SystemUriLauncher> systemUriLauncher() {
  switch (app::os::currentOs()) {
    case app::os::Os::Windows:
      return std::make_shared<win::WinUriLauncher>(win::nativeShellApi());
    case app::os::Os::Mac:
      return std::make_shared<mac::MacUriLauncher>();
    case app::os::Os::Linux:
      break;
  }
  return std::make_shared<linux_::LinuxUriLauncher>();
}

// macOS refuses to read a key file under its privacy protection; the other systems deny none.
class MacKeyAccessProbe final : public app::daemon::openssh::impl::SshKeyAccessProbe {
 public:
  bool isDeniedByPrivacyProtection(const std::filesystem::path& path) const override {
    return mac::MacFileAccess::isReadDeniedByTccSafe(path);
  }
};

std::shared_ptr<app::daemon::openssh::impl::SshKeyAccessProbe> sshKeyAccessProbe() {
  if (app::os::isMac()) return std::make_shared<MacKeyAccessProbe>();
  return app::daemon::openssh::impl::SshKeyAccessProbe::defaultProbe();
}

// The previous run's SSH commands matched with live processes; a failure is logged and the start-up goes on.
Task<void> reconcileSshCommands(app::daemon::endpoints::ssh::SshProcessTracker& tracker) {
  const rt::Context context = co_await rt::CurrentContext();
  try {
    co_await tracker.reconcileSshCommandRecords();
  } catch (...) {
    // The wiring's own cancellation passes; any other failure (a cancellation of the recovery too) is logged.
    if (auto own = rt::PendingCancellation(&context)) std::rethrow_exception(own);
    log()->warn("Failed to reconcile SSH command records at startup", std::current_exception());
  }
}

Task<void> initApplicationWorkspaces() {
  auto init = [](const tendrildb::ChangeScope& scope) { app::daemon::applications::larkspur::workspaces::initLarkspurWorkspaces(scope); };
  co_await quill::kernel::ChangeFuncs::change(init);
}

Task<void> registerFallbackUriHandler() {
  auto handler = systemUriSchemeHandler("registerSatchelAppFallbackUriHandler");
  if (!handler) co_return;
  auto registerIt = [&handler](const tendrildb::ChangeScope& scope) {
    app::daemon::applications::satchel::uri::handler::SatchelAppUriHandlingFuncs::registerSatchelAppFallbackUriHandler(scope, handler);
  };
  co_await quill::kernel::ChangeFuncs::change(registerIt);
}

// Cancels the server task one second after the test API's stop request; the daemon lives on without it.
void launchServerStopWatcher(const rt::Scope& wiring, rt::CompletableDeferred<void> serverStopSignal, rt::Deferred<void> server) {
  auto watch = [serverStopSignal, server]() -> Task<void> {
    co_await serverStopSignal.Await();
    log()->warn("Server shutdown requested via test API, stopping server");
    co_await rt::Delay(1s);
    server.Cancel();
  };
  wiring.Launch(watch, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("server-stop-watcher"))));
}

// Cancels the root job one second after a shutdown request, with its reason.
void launchShutdownWatcher(const rt::Scope& wiring, rt::CompletableDeferred<std::string> processShutdownSignal, rt::JobPtr rootJob) {
  auto watch = [processShutdownSignal, rootJob]() -> Task<void> {
    const std::string reason = co_await processShutdownSignal.Await();
    log()->info("Process shutdown requested via /internal/shutdown");
    co_await rt::Delay(1s);
    rootJob->CancelWith(std::make_exception_ptr(ShutdownException(reason)));
  };
  wiring.Launch(watch, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("shutdown-watcher"))));
}

}  // namespace

Task<void> StartupFuncs::registerUriScheme(rt::Scope scope) {
  const auto handler = systemUriSchemeHandler("registerSystemUriSchemeHandler");
  if (handler) co_await app::daemon::os::desktop::registerUriSchemeAtStartup(*handler, FeaturesFuncs::isSystemUriSchemeHandler(), scope);
}

// The steps run in this fixed order; the numbers are the steps' places in it, and a new service goes
// in at its number. Awaited steps finish before the next one starts; the others start their tasks in
// the wiring scope and return. No request reaches the daemon before the server task (25) starts.
Task<void> StartupFuncs::runWithDb(std::shared_ptr<HttpClientProvider> httpClientProvider, StartupReporter& reporter, rt::JobPtr rootJob,
                                   std::shared_ptr<const DaemonConfig> config) {
  // The database and the rete are reachable here; the services that query from tasks of their own get it.
  const rt::Context withDatabase = co_await rt::CurrentContext();
  co_await rt::SupervisorScope([&](rt::Scope wiring) -> Task<void> {
    // 1. shutdown request signal
    rt::CompletableDeferred<std::string> processShutdownSignal;
    // 2. log housekeeper
    app::daemon::logging::LogHousekeeper::launch(wiring);
    // 3. application-manager installation (guarded)
    co_await lookForAppInstallation();
    // 4. velmora:// scheme registration (guarded, unless switched off)
    co_await registerUriScheme(wiring);
    // 5. URI launcher
    const auto uriLauncher = systemUriLauncher();
    // 6. keychain and its secret synchronisation
    const auto keychain = app::daemon::keychain::KeychainFuncs::initKeychain();
    app::daemon::keychain::KeychainFuncs::handleKeychainSecrets(wiring, keychain, app::keychain::UuidStringSecret::type());
    // 7. cloud platform, 8. sign-in
    namespace authn = app::daemon::auth::authn;
    const auto skerryHandler = co_await authn::InitFuncs::initSkerry(wiring, httpClientProvider, keychain);
    const auto authNUserHandler = co_await authn::InitFuncs::initAuthN(wiring, httpClientProvider, uriLauncher, keychain);
    // 9. SSH key access probe, 10. OpenSSH components
    namespace openssh = app::daemon::openssh::impl;
    openssh::SshSettings sshSettings;
    sshSettings.cacheDirectory = DaemonPaths::cacheDirectory();
    sshSettings.logDirectory = DaemonPaths::logDirectory();
    sshSettings.mirrorPrompt = openssh::InitializeSshFuncs::mirrorPromptFromEnvironment();
    sshSettings.keyAccessProbe = sshKeyAccessProbe();
    const openssh::SshComponents sshComponents = openssh::InitializeSshFuncs::initializeSsh(wiring, sshSettings);
    namespace ssh = app::daemon::endpoints::ssh;
    auto sshPromptHandlerRegistry = std::make_shared<ssh::WebSocketPromptHandlerRegistry>();
    auto sshProcessTracker = std::make_shared<ssh::SshProcessTracker>(std::make_shared<ssh::ProcessSocketManager>(wiring), wiring);
    // 11. recovery of the previous run's SSH commands (guarded)
    co_await reconcileSshCommands(*sshProcessTracker);
    // 12. remote agent connection service
    const auto ombrixConnectionService = std::make_shared<app::daemon::ombrix::OmbrixConnectionService>(wiring);
    // 13. kernel context: withDatabase above
    // 14. server objects, in this order
    const auto sshConnectionRegistry = std::make_shared<ssh::SshConnectionRegistry>();
    rt::CompletableDeferred<void> serverStopSignal;  // the test API completes it
    const LocalServerParts serverParts{httpClientProvider, authNUserHandler, skerryHandler, config, withDatabase, processShutdownSignal,
                                       serverStopSignal, sshComponents.sshConnectionService, sshComponents.askpassHandler,
                                       sshPromptHandlerRegistry, sshProcessTracker, sshConnectionRegistry};
    ServerObjects servers;
    ServerObjectsFuncs::makeLocalServers(servers, serverParts);
    // The tool agent's client per SSH connection for remote development, with the activities every new
    // client runs, in this order: account state, projects, exception-report setting.
    namespace agentlink = app::daemon::endpoints::remDev::server;
    agentlink::AuthProviderStartupActivity::StateProvider agentAuthState = [withDatabase]() {
      return app::daemon::startup::AgentAuthStateFuncs::currentAgentAuthState(withDatabase);
    };
    std::function<bool()> exceptionReporting = [config] {
      return app::daemon::observability::corvane::ReportingFuncs::isExceptionReportingEnabled(*config);
    };
    std::vector<std::shared_ptr<agentlink::AgentConnectionActivity>> agentActivities = {
        std::make_shared<agentlink::AuthProviderStartupActivity>(agentAuthState), std::make_shared<agentlink::CollectProjectsActivity>(),
        std::make_shared<agentlink::AgentUpdateExceptionLogActivity>(exceptionReporting)};
    const auto agentClientProvider = std::make_shared<agentlink::DaemonAgentClientProvider>(
        wiring, sshComponents.sshConnectionService, sshPromptHandlerRegistry, sshConnectionRegistry, std::move(agentActivities));
    // 15. workspaces and environments (one change)
    co_await initApplicationWorkspaces();
    // 16. remote-development storage
    co_await app::daemon::endpoints::remDev::server::session::RemDevSessionEntityFuncs::initRemDevStorage(wiring, keychain);
    // 17. thin-client downloader (its directories made now)
    namespace thin = app::daemon::products::larkspur::remDev::vrzc::downloader;
    const std::shared_ptr<const thin::FrontendDownloader> frontendDownloader =
        thin::InitializeFrontendDownloaderFuncs::frontendDownloader(*httpClientProvider, DaemonPaths::cacheDirectory());
    // 18. remote-development services: the previous run's sessions are restored before the server serves
    const auto remDevApis = co_await app::daemon::endpoints::remDev::server::RemDevApis::create(
        withDatabase, wiring, sshConnectionRegistry, sshPromptHandlerRegistry, sshProcessTracker, agentClientProvider, frontendDownloader,
        sshComponents.sshConnectionService);
    servers.remDev = remDevApis.apiServer;
    servers.remDevWs = remDevApis.wsApiServer;
    // 19. remote agent, navigation and local tools server objects
    ServerObjectsFuncs::makeAgentAndToolServers(servers, serverParts, ombrixConnectionService);
    // 20. application-manager fallback URI handler (one change)
    co_await registerFallbackUriHandler();
    // 21.-23. IDE clean-up, IDE process watcher, application-manager process watcher
    app::daemon::applications::ApplicationsStartupFuncs::startApplicationWorkers(wiring);
    // 24. idle exit
    const Plugin idleExitPlugin = IdleExitWatcherFuncs::initIdleExitWatcher(wiring, rootJob);
    // 25. server task
    auto serverTask = [&reporter, idleExitPlugin, servers]() -> Task<void> {
      reporter.startupPhase(StartupPhase::SERVER_STARTING);
      std::function<void()> started = [&reporter] { reporter.startupPhase(StartupPhase::SERVER_STARTED); };
      app::daemon::server::RoutingInstaller routes = [idleExitPlugin, servers](Routing& routing) {
        installRoutes(routing, idleExitPlugin, servers);
      };
      const auto settings = app::daemon::server::ServerSettings::daemonDefaults();
      co_await ServerFuncs::runServerSuspending(std::move(started), std::move(routes), settings);
    };
    auto server = wiring.Async(serverTask, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("daemon-server"))));
    // 26. server stop watcher, 27. shutdown watcher
    launchServerStopWatcher(wiring, serverStopSignal, server);
    launchShutdownWatcher(wiring, processShutdownSignal, rootJob);
    // 28. the server task: a cancelled server leaves the daemon without one until the root job ends
    std::exception_ptr failure;
    try {
      co_await server.Await();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure || rt::IsCancellation(failure)) co_await rt::AwaitCancellation();
    std::rethrow_exception(failure);
  });
  throw quill::util::IllegalStateException("The service wiring completed");
}

}  // namespace app::daemon::startup
