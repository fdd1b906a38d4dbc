// The outer layers of the daemon stack: the root task, the entity kernel with its middleware and first
// change, the snapshot store and the rete. The service wiring inside them is in wiring.cpp.

#include "daemon/core/startup/startup.h"

#include "daemon/apps/wiring/wiring.h"
#include "daemon/auth/authn/requests.h"
#include "daemon/auth/skerry/skerry.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/endpoints/ssh/command_records.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/domain/open_methods.h"
#include "daemon/entities/keychain/secrets.h"
#include "daemon/logging/coroutine_exception_handler.h"
#include "kernel/durable/durable.h"
#include "kernel/rebase/daemon_kernel.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

namespace app::daemon::startup {

namespace rt = quill::runtime;
using app::daemon::runtime::StartupPhase;
using app::daemon::shared::DaemonPaths;
using app::daemon::tendril::SnapshotStorageFuncs;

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

}  // namespace app::daemon::startup
