#include "daemon/apps/wiring/wiring.h"

#include "daemon/apps/larkspur/cleanup.h"
#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/larkspur/routing/path_opening.h"
#include "daemon/apps/larkspur/routing/uri_routing.h"
#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/apps/satchel/satchel_app.h"
#include "daemon/os/uri/connections.h"

namespace app::daemon::applications {

namespace rt = quill::runtime;
using namespace larkspur;

void ApplicationsStartupFuncs::registerApplicationTypes(const tendrildb::ChangeScope& scope) {
  scope.register_(satchel::SatchelApp::type());
  scope.register_(SatchelAppProcess::type());
  scope.register_(LarkspurIde::type());
  scope.register_(LarkspurIdeProcess::type());
  scope.register_(app::daemon::uri::handler::UriHandlerConnection::type());
  scope.register_(app::daemon::uri::handler::FallbackUriHandler::type());
  scope.register_(uri::handler::LarkspurUriRouting::type());
  scope.register_(navigation::LarkspurPathOpening::type());
  workspaces::registerLarkspurWorkspaceTypes(scope);
}

void ApplicationsStartupFuncs::startApplicationWorkers(const rt::Scope& scope, GoneCallback gone) {
  LarkspurIdeCleanupFuncs::larkspurIdeCleanupWorker(scope);
  LarkspurIdeProcessFuncs::larkspurProcessWatcherWorker(scope, gone);
  SatchelAppProcessFuncs::launchSatchelAppProcessWorker(scope, gone);
}

void ApplicationsStartupFuncs::startApplicationWorkers(const rt::Scope& scope) {
  GoneCallback gone = [](int64_t pid, bool exited) {
    return app::daemon::uri::handler::AwaitUriHandlerConnectionGoneFuncs::awaitUriHandlerConnectionGone(pid, exited);
  };
  startApplicationWorkers(scope, std::move(gone));
}

}  // namespace app::daemon::applications
