#pragma once
// The fallback for links that no IDE takes: they go to the application manager, over its open link
// stream while it runs and listens, else by starting it with the link as its one argument.

#include "daemon/os/desktop/desktop.h"
#include "kernel/runtime/task.h"
#include "kernel/tendrildb/change.h"

#include <string>

namespace app::daemon::applications::satchel::uri::handler {

using app::daemon::os::desktop::SystemUriSchemeHandler;

struct SatchelAppUriHandlingFuncs {
  // Inside a change: the one fallback handler, forwarding with `handler`, which must outlive the daemon's
  // run. A second registration fails ("Duplicate fallback URI handler registration").
  static void registerSatchelAppFallbackUriHandler(const tendrildb::ChangeScope& scope,
                                                   std::shared_ptr<const SystemUriSchemeHandler> handler);
  // A running manager with a link connection gets the link over it; else the manager's installation is
  // started with it; with neither, a warning. `loggable` is the link's text for the log.
  static quill::runtime::Task<void> forwardVelmoraUriToApp(const SystemUriSchemeHandler& handler, std::string link,
                                                           std::string loggable);
};

}  // namespace app::daemon::applications::satchel::uri::handler
