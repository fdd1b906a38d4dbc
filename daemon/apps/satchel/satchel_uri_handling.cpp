#include "daemon/apps/satchel/satchel_uri_handling.h"

#include "applib/logger/logger.h"
#include "daemon/apps/process/process_entities.h"
#include "daemon/apps/satchel/satchel_app.h"
#include "daemon/os/process/child_process.h"
#include "daemon/os/uri/connections.h"

namespace app::daemon::applications::satchel::uri::handler {

namespace rt = quill::runtime;
using app::daemon::uri::handler::FallbackUriHandler;
using app::daemon::uri::handler::UriHandlerConnection;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("SatchelAppUriHandling");
  return logger;
}

rt::Task<void> forwardWith(std::shared_ptr<const SystemUriSchemeHandler> handler, std::string link, std::string loggable) {
  co_await SatchelAppUriHandlingFuncs::forwardVelmoraUriToApp(*handler, std::move(link), std::move(loggable));
}

}  // namespace

void SatchelAppUriHandlingFuncs::registerSatchelAppFallbackUriHandler(const tendrildb::ChangeScope& scope,
                                                                      std::shared_ptr<const SystemUriSchemeHandler> handler) {
  FallbackUriHandler::register_(scope, [handler](std::string link, std::string loggable) {
    return forwardWith(handler, std::move(link), std::move(loggable));
  });
}

rt::Task<void> SatchelAppUriHandlingFuncs::forwardVelmoraUriToApp(const SystemUriSchemeHandler& handler, std::string link,
                                                                 std::string loggable) {
  if (const auto process = SatchelAppProcess::getAny()) {
    if (const auto connection = UriHandlerConnection::getOrNull(process->getPid())) {
      log()->debug("Forwarding the URI to VelmoraApp via event");
      const auto deliver = connection->getHandler();
      app::uri::Uri uri = app::uri::Uri::parse(link);
      co_await deliver(std::move(uri));
      co_return;
    }
  }
  const auto directory = SatchelApp::appDirectory();
  if (!directory) {
    log()->warn("Nowhere to forward the URI");
    co_return;
  }
  log()->info("Forwarding '" + loggable + "' to '" + directory->string() + "'...");
  app::daemon::os::process::ChildProcess::startDetached(handler.appUriHandlerCommand(*directory, link));
}

}  // namespace app::daemon::applications::satchel::uri::handler
