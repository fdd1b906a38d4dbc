#include "daemon/endpoints/system/system_ws_api.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "daemon/os/uri/connections.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/entities.h"

namespace app::daemon::endpoints::system::server {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::RequiredParameterFuncs;
using app::daemon::uri::handler::UriHandlerConnection;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("DaemonSystemWsApiServerImpl");
  return logger;
}

}  // namespace

Task<void> DaemonSystemWsApiServerImpl::echo(Channel<ws::EchoMessage> incoming, Channel<ws::EchoMessage> outgoing) {
  for (;;) {
    auto next = co_await incoming.ReceiveCatching();
    if (next.IsClosed()) {
      if (next.Cause()) std::rethrow_exception(next.Cause());
      co_return;
    }
    ws::EchoMessage message = std::move(next.Value());
    log()->debug("Echoing " + quill::records::ValueText(message));
    co_await outgoing.Send(std::move(message));
  }
}

Task<void> DaemonSystemWsApiServerImpl::eventsHandleUri(int64_t processId, Channel<ws::UrlHandlingMessage> outgoing) {
  auto sink = [processId, outgoing]() -> Task<void> {
    const std::string pid = std::to_string(processId);
    log()->info("Registering URL handler sink for process " + pid);
    app::daemon::uri::handler::UriHandler handler = [pid, outgoing](app::uri::Uri uri) -> Task<void> {
      log()->info("Forwarding URL " + uri.text() + " to process " + pid);
      ws::UrlHandlingMessage message{uri.text()};
      co_await outgoing.Send(std::move(message));
    };
    try {
      auto registerSink = [&](const tendrildb::ChangeScope& scope) -> tendrildb::EntityPtr {
        return UriHandlerConnection::register_(scope, processId, handler);
      };
      const tendrildb::EntityPtr entity = co_await quill::kernel::ChangeFuncs::change(registerSink);
      auto hold = [](rt::Scope, tendrildb::EntityPtr) -> Task<void> { co_await rt::AwaitCancellation(); };
      co_await quill::kernel::EntitiesFuncs::useEntity(entity, hold);
    } catch (...) {
      // Logged on every way out, cancellation included, which passes on unchanged.
      log()->info("Unregistering URL handler sink for process " + pid);
      throw;
    }
    log()->info("Unregistering URL handler sink for process " + pid);
  };
  // The server's elements with the connection's own job, so that the client's leaving ends the sink.
  co_await rt::WithContext(context_.Minus(&rt::Job::kKey), sink);
}

void installDaemonSystemWsApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonSystemWsApiServer> api) {
  using app::daemon::endpoints::runtime::server::WsFuncs;
  using app::daemon::endpoints::runtime::shared::InOutSerializers;
  using app::daemon::endpoints::runtime::shared::OutSerializers;
  WsFuncs::serverWebSocketInOut(route, "/system/echo", InOutSerializers<ws::EchoMessage, ws::EchoMessage>(),
                                [api](Call&, Channel<ws::EchoMessage> incoming, Channel<ws::EchoMessage> outgoing) -> Task<void> {
                                  co_await api->echo(std::move(incoming), std::move(outgoing));
                                });
  WsFuncs::serverWebSocketOut(route, "/system/events/handleUri/{processId}", OutSerializers<ws::UrlHandlingMessage>(),
                              [api](Call& call, Channel<ws::UrlHandlingMessage> outgoing) -> Task<void> {
                                const int64_t processId = RequiredParameterFuncs::requiredLongParameter(call, "processId");
                                co_await api->eventsHandleUri(processId, std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::system::server
