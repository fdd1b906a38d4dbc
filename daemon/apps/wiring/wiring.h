#pragma once
// The applications registry in the daemon's start-up: its entity types for the first change, its
// workers for the service scope.

#include "daemon/apps/process/process_watch.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tendrildb/change.h"

namespace app::daemon::applications {

struct ApplicationsStartupFuncs {
  // SatchelApp, SatchelAppProcess, LarkspurIde, LarkspurIdeProcess, UriHandlerConnection,
  // FallbackUriHandler, LarkspurUriRouting and LarkspurPathOpening, in this order; then the Larkspur
  // workspace kinds, so that the snapshot brings them back.
  static void registerApplicationTypes(const tendrildb::ChangeScope& scope);

  // In this order: the IDE clean-up worker, the IDE process watcher and the application-manager
  // process watcher, both with `gone` (the daemon passes the URI-handler connection wait).
  static void startApplicationWorkers(const quill::runtime::Scope& scope, GoneCallback gone);
  static void startApplicationWorkers(const quill::runtime::Scope& scope);
};

}  // namespace app::daemon::applications
