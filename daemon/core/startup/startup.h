#pragma once
// The daemon stack of the `run` mode, from outside in: the "daemon root" task on the default pool,
// the entity kernel with its middleware and its first change, the snapshot store of tendril/db.json,
// the service wiring in a supervisor scope and, started last, the server task "daemon-server".
// Each layer ends when the one inside it ends; the stack ends only by a failure.

#include "applib/http/http_client.h"
#include "daemon/core/config/config.h"
#include "daemon/core/runtime/startup_reporter.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transactor/middleware.h"
#include "kernel/tendrildb/change.h"

#include <functional>
#include <memory>

namespace app::daemon::startup {

using app::daemon::config::DaemonConfig;
using app::daemon::network::HttpClientProvider;
using app::daemon::runtime::StartupReporter;
using quill::runtime::Task;

struct StartupFuncs {
  // Runs the stack and blocks the calling thread until it ends, raising the failure that ended it
  // (a completion without one is raised as a failure too).
  [[noreturn]] static void runDaemonBlocking(std::shared_ptr<HttpClientProvider> httpClientProvider,
                                             StartupReporter& reporter, std::shared_ptr<const DaemonConfig> config);

  // Runs block(scope) inside the kernel, the snapshot store of tendril/db.json and the rete; the
  // kernel's first change creates the workspace clock entity and registers the daemon's entity types.
  static Task<void> withDb(std::function<Task<void>(quill::runtime::Scope)> block);

  // The daemon's own entity types, registered in the kernel's first change: the domain entities and
  // relations, and the generic secret kind. Other owners register here as they come.
  static void registerEntityTypes(const tendrildb::ChangeScope& scope);

  // The middleware of the daemon's kernel: the leader middleware over the shared instruction set,
  // then the uniqueness middleware.
  static quill::kernel::MiddlewarePtr kernelMiddleware();

  // The velmora:// scheme registration of this system, unless switched off; failures are logged.
  static Task<void> registerUriScheme(quill::runtime::Scope scope);
  // Creates and connects the services, starts the server task and the shutdown watcher, and waits on
  // the server task. Never returns normally.
  static Task<void> runWithDb(std::shared_ptr<HttpClientProvider> httpClientProvider, StartupReporter& reporter,
                              quill::runtime::JobPtr rootJob, std::shared_ptr<const DaemonConfig> config);

  // The route configuration of every server instance: the idle exit plug-in, then each area's routes.
  struct ServerObjects;
  static void installRoutes(app::daemon::endpoints::runtime::server::Routing& routing,
                            const app::daemon::endpoints::runtime::server::Plugin& idleExitPlugin,
                            const ServerObjects& servers);
};

}  // namespace app::daemon::startup
