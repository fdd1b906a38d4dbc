#include "daemon/core/startup/startup.h"

#include "applib/logger/logger.h"
#include "applib/os/os.h"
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
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/core/startup/exceptions.h"
#include "daemon/core/startup/idle_exit_watcher.h"
#include "daemon/endpoints/authn/authn_api.h"
#include "daemon/endpoints/brume/brume_ws_api.h"
#include "daemon/endpoints/environments/environments_api.h"
#include "daemon/endpoints/navigation/navigation_api.h"
#include "daemon/endpoints/skerry/skerry_api.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/endpoints/system/system_api.h"
#include "daemon/entities/domain/open_methods.h"
#include "daemon/entities/keychain/secrets.h"
#include "daemon/logging/coroutine_exception_handler.h"
#include "daemon/logging/log_housekeeper.h"
#include "daemon/openssh/impl/initialize.h"
#include "daemon/os/linux/linux_desktop.h"
#include "daemon/os/uri/handle_uri.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "kernel/durable/durable.h"
#include "kernel/rebase/daemon_kernel.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

namespace app::daemon::startup {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::Plugin;
using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::runtime::StartupPhase;
using app::daemon::server::ServerFuncs;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::FeaturesFuncs;
using app::daemon::tendril::SnapshotStorageFuncs;
namespace system = app::daemon::endpoints::system::server;
using namespace std::chrono_literals;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("startup");
  return logger;
}

}  // namespace

struct StartupFuncs::ServerObjects {
  std::shared_ptr<system::DaemonSystemApiServer> system;
  std::shared_ptr<system::DaemonInternalApiServer> internal;
  system::SshAskpassHandler sshAskpass{};
  system::HandleUriHandler handleUri{};
  std::shared_ptr<app::daemon::endpoints::authn::server::DaemonAuthNApiServer> authn{};
  std::shared_ptr<app::daemon::endpoints::skerry::server::DaemonSkerryApiServer> skerry{};
  std::shared_ptr<app::daemon::endpoints::environments::server::DaemonEnvironmentsApiServer> environments{};
  std::shared_ptr<app::daemon::endpoints::ssh::DaemonSshApiServerImpl> ssh{};
  std::shared_ptr<app::daemon::endpoints::ssh::DaemonSshWsApiServerImpl> sshEvents{};
  std::shared_ptr<app::daemon::endpoints::navigation::server::DaemonNavigationApiServer> navigation{};
  std::shared_ptr<app::daemon::endpoints::brume::server::DaemonBrumeWsApiServer> brume{};
};

void StartupFuncs::runDaemonBlocking(std::shared_ptr<HttpClientProvider> httpClientProvider, StartupReporter& reporter,
                                     std::shared_ptr<const DaemonConfig> config) {
  const rt::Context rootContext = rt::Context(std::make_shared<rt::TaskName>("daemon root")) +
                                  rt::Context(rt::dispatchers::Default()) + rt::Context(app::daemon::logging::DefaultCoroutineExceptionHandler::create());
  auto root = [&]() -> Task<void> {
    const rt::Context own = co_await rt::CurrentContext();
    const rt::JobPtr rootJob = own.job_ptr();
    reporter.startupPhase(StartupPhase::LOADING_STORAGE);
    std::function<Task<void>(rt::Scope)> wire = [&](rt::Scope) -> Task<void> {
      reporter.startupPhase(StartupPhase::CONFIGURING);
      co_await runWithDb(httpClientProvider, reporter, rootJob, config);
    };
    co_await withDb(std::move(wire));
  };
  rt::RunBlocking(root, rootContext);
  throw quill::util::IllegalStateException("The daemon stack completed");
}

quill::kernel::MiddlewarePtr StartupFuncs::kernelMiddleware() { return quill::kernel::rebase::RebaseKernelFuncs::daemonMiddleware(); }

void StartupFuncs::registerEntityTypes(const tendrildb::ChangeScope& scope) {
  app::environments::registerEnvironmentTypes(scope);
  app::workspaces::open::registerOpenMethodTypes(scope);
  scope.register_(app::keychain::UuidStringSecret::type());
  // The link holders among them.
  app::daemon::applications::ApplicationsStartupFuncs::registerApplicationTypes(scope);
  // Before the snapshot is loaded, so that a signed-in user comes back with it.
  app::daemon::auth::skerry::registerSkerryTypes(scope);
  app::daemon::auth::authn::registerAuthNTypes(scope);
  scope.register_(app::daemon::endpoints::ssh::SshCommandRecordEntity::type());
}

Task<void> StartupFuncs::withDb(std::function<Task<void>(rt::Scope)> block) {
  quill::kernel::TransactorOptions options;
  options.middleware = kernelMiddleware();
  options.initialMixins = {&quill::kernel::Durable()};
  auto inKernel = [&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    co_await quill::kernel::ChangeFuncs::change([](const tendrildb::ChangeScope& scope) {
      quill::kernel::rebase::WorkspaceClockEntityFuncs::initWorkspaceClock(scope);
      registerEntityTypes(scope);
    });
    const auto path = SnapshotStorageFuncs::snapshotPath(DaemonPaths::dataDirectory());
    auto key = std::make_shared<const quill::kernel::StorageKey>(SnapshotStorageFuncs::daemonStorageKey());
    std::function<Task<bool>()> body = [&]() -> Task<bool> {
      auto networked = [&](rt::Scope scope) -> Task<void> { co_await block(scope); };
      co_await quill::kernel::rete::ReteFuncs::withRete(false, false, networked);
      co_return true;
    };
    const quill::kernel::StorageTiming timing{app::daemon::tendril::kSaveDelayMillis, app::daemon::tendril::kMaxSaveDelayMillis};
    co_await SnapshotStorageFuncs::withDaemonJsonStorage<bool>(path, key, timing, body);
  };
  co_await quill::kernel::TransactorFuncs::withTransactor(options, inKernel);
}

void StartupFuncs::installRoutes(Routing& routing, const Plugin& idleExitPlugin, const ServerObjects& servers) {
  routing.install(idleExitPlugin);
  system::installDaemonSystemApi(routing, servers.system);
  system::installDaemonInternalApi(routing, servers.internal);
  if (servers.sshAskpass) system::installDaemonSshAskpassApi(routing, servers.sshAskpass);
  if (servers.handleUri) system::installDaemonHandleUriApi(routing, servers.handleUri);
  if (servers.authn) app::daemon::endpoints::authn::server::installDaemonAuthNApi(routing, servers.authn);
  if (servers.skerry) app::daemon::endpoints::skerry::server::installDaemonSkerryApi(routing, servers.skerry);
  if (servers.environments) app::daemon::endpoints::environments::server::installDaemonEnvironmentsApi(routing, servers.environments);
  if (servers.ssh) app::daemon::endpoints::ssh::installDaemonSshApi(routing, servers.ssh);
  if (servers.sshEvents) app::daemon::endpoints::ssh::installDaemonSshWsApi(routing, servers.sshEvents);
  if (servers.navigation) app::daemon::endpoints::navigation::server::installDaemonNavigationApi(routing, servers.navigation);
  if (servers.brume) app::daemon::endpoints::brume::server::installDaemonBrumeWsApi(routing, servers.brume);
}

namespace {

// The /ssh area over the OpenSSH stack: the previous run's commands are reconciled before it serves.
Task<void> wireSshApi(const rt::Scope& wiring, const app::daemon::openssh::impl::SshComponents& components,
                      StartupFuncs::ServerObjects& servers) {
  namespace api = app::daemon::endpoints::ssh;
  auto prompts = std::make_shared<api::WebSocketPromptHandlerRegistry>();
  auto tracker = std::make_shared<api::SshProcessTracker>(std::make_shared<api::ProcessSocketManager>(wiring), wiring);
  try {
    co_await tracker->reconcileSshCommandRecords();
  } catch (...) {
    if (rt::IsCancellation(std::current_exception())) throw;
    log()->warn("Failed to reconcile SSH command records at startup", std::current_exception());
  }
  servers.ssh = std::make_shared<api::DaemonSshApiServerImpl>(components.sshConnectionService, prompts, tracker,
                                                              std::make_shared<api::SshConnectionRegistry>());
  servers.sshEvents = std::make_shared<api::DaemonSshWsApiServerImpl>(prompts, tracker);
}

}  // namespace

namespace {

// The scheme handler of this system, none where it has none yet; logs why it could not be made.
std::shared_ptr<const app::daemon::os::desktop::SystemUriSchemeHandler> systemUriSchemeHandler(const char* step) {
  try {
    if (app::os::currentOs() == app::os::Os::Linux) {
      return std::make_shared<const app::daemon::os::linux_::LinuxUriSchemeHandler>(
          app::daemon::os::linux_::DesktopDirectories::current(), DaemonPaths::currentDaemonExecutable());
    }
  } catch (...) {
    log()->error(std::string("'") + step + "' failed", std::current_exception());
  }
  return nullptr;
}

// The application manager's installation, looked up once; a failure is logged and the start-up goes on.
Task<void> lookForAppInstallation() {
  try {
    if (app::os::currentOs() != app::os::Os::Linux) co_return;
    const app::daemon::os::linux_::LinuxSatchelAppLocator locator(app::daemon::os::linux_::DesktopDirectories::current());
    co_await app::daemon::applications::satchel::SystemSatchelAppLocatorFuncs::lookForAppInstallationPath(locator);
  } catch (...) {
    if (rt::IsCancellation(std::current_exception())) throw;
    log()->error("'lookForAppInstallationPath' failed", std::current_exception());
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

}  // namespace

Task<void> StartupFuncs::registerUriScheme(rt::Scope scope) {
  const auto handler = systemUriSchemeHandler("registerSystemUriSchemeHandler");
  if (handler) co_await app::daemon::os::desktop::registerUriSchemeAtStartup(*handler, FeaturesFuncs::isSystemUriSchemeHandler(), scope);
}

Task<void> StartupFuncs::runWithDb(std::shared_ptr<HttpClientProvider> httpClientProvider, StartupReporter& reporter, rt::JobPtr rootJob,
                                   std::shared_ptr<const DaemonConfig> config) {
  // The database and the rete are reachable here; the local tools stream follows them from it.
  const rt::Context withDatabase = co_await rt::CurrentContext();
  co_await rt::SupervisorScope([&](rt::Scope wiring) -> Task<void> {
    rt::CompletableDeferred<std::string> processShutdownSignal;
    co_await registerUriScheme(wiring);
    co_await lookForAppInstallation();

    ServerObjects servers{std::make_shared<system::DaemonSystemApiServerImpl>(app::daemon::logging::LogLevelsService::instance()),
                          std::make_shared<system::DaemonInternalApiServerImpl>(processShutdownSignal)};
    namespace ssh = app::daemon::openssh::impl;
    ssh::SshSettings sshSettings;
    sshSettings.cacheDirectory = DaemonPaths::cacheDirectory();
    sshSettings.logDirectory = DaemonPaths::logDirectory();
    sshSettings.mirrorPrompt = ssh::InitializeSshFuncs::mirrorPromptFromEnvironment();
    const ssh::SshComponents sshComponents = ssh::InitializeSshFuncs::initializeSsh(wiring, sshSettings);
    servers.sshAskpass = [handler = sshComponents.askpassHandler](std::string sessionId, std::string prompt) {
      return handler->handleAskpass(std::move(sessionId), std::move(prompt));
    };
    servers.handleUri = [config](std::string uri) {
      return app::daemon::uri::handler::HandleVelmoraUriFuncs::handleVelmoraUri(std::move(uri), config);
    };
    co_await wireSshApi(wiring, sshComponents, servers);
    app::daemon::logging::LogHousekeeper::launch(wiring);
    const auto keychain = app::daemon::keychain::KeychainFuncs::initKeychain();
    app::daemon::keychain::KeychainFuncs::handleKeychainSecrets(wiring, keychain, app::keychain::UuidStringSecret::type());
    namespace authn = app::daemon::auth::authn;
    const auto skerryHandler = co_await authn::InitFuncs::initSkerry(wiring, httpClientProvider, keychain);
    const auto authNUserHandler =
        co_await authn::InitFuncs::initAuthN(wiring, httpClientProvider, std::make_shared<app::daemon::os::linux_::LinuxUriLauncher>(), keychain);
    servers.authn = std::make_shared<app::daemon::endpoints::authn::server::DaemonAuthNApiServerImpl>(httpClientProvider, authNUserHandler);
    servers.skerry = std::make_shared<app::daemon::endpoints::skerry::server::DaemonSkerryApiServerImpl>(skerryHandler);
    servers.environments = std::make_shared<app::daemon::endpoints::environments::server::DaemonEnvironmentsApiServerImpl>();
    servers.navigation = std::make_shared<app::daemon::endpoints::navigation::server::DaemonNavigationApiServerImpl>();
    servers.brume = std::make_shared<app::daemon::endpoints::brume::server::DaemonBrumeWsApiServerImpl>(withDatabase);
    // The one thin-client downloader (its cache directories made now); it lives as long as the wiring.
    namespace thin = app::daemon::products::larkspur::remDev::vrzc::downloader;
    const auto frontendDownloader = thin::InitializeFrontendDownloaderFuncs::frontendDownloader(*httpClientProvider, DaemonPaths::cacheDirectory());
    co_await initApplicationWorkspaces();
    co_await registerFallbackUriHandler();
    // Last: the applications' workers, then the idle exit, which counts down while no application runs.
    using app::daemon::applications::ApplicationsStartupFuncs;
    ApplicationsStartupFuncs::startApplicationWorkers(wiring);
    const Plugin idleExitPlugin = IdleExitWatcherFuncs::initIdleExitWatcher(wiring, rootJob);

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

    auto shutdownWatcher = [processShutdownSignal, rootJob]() -> Task<void> {
      const std::string reason = co_await processShutdownSignal.Await();
      log()->info("Process shutdown requested via /internal/shutdown");
      co_await rt::Delay(1s);
      rootJob->CancelWith(std::make_exception_ptr(ShutdownException(reason)));
    };
    wiring.Launch(shutdownWatcher, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("shutdown-watcher"))));

    std::exception_ptr failure;
    try {
      co_await server.Await();
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled server leaves the daemon without a server until the root job ends.
    if (!failure || rt::IsCancellation(failure)) co_await rt::AwaitCancellation();
    std::rethrow_exception(failure);
  });
  throw quill::util::IllegalStateException("The service wiring completed");
}

}  // namespace app::daemon::startup
