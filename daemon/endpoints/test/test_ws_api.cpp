#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "daemon/endpoints/test/test_api.h"

#include "applib/logger/logger.h"
#include "daemon/core/shared/process_token.h"
#include "kernel/base/errors.h"

#include <unistd.h>

#include <cstdio>

namespace app::daemon::endpoints::test::server {

using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::RequiredParameterFuncs;

namespace {

// One whole line per message on standard output, not through the logger.
void printReceived(const ws::TestClientStatus& message) {
  const std::string line = "Received client status: " + quill::records::ValueText(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The next message; none once the client has closed its side normally.
Task<std::optional<ws::TestClientStatus>> next(const Channel<ws::TestClientStatus>& incoming) {
  auto received = co_await incoming.ReceiveCatching();
  if (received.IsClosed()) {
    if (received.Cause()) std::rethrow_exception(received.Cause());
    co_return std::nullopt;
  }
  co_return std::move(received.Value());
}

ws::TestServerStatus statusMessage(std::string status) { return ws::TestServerStatusMessage{std::move(status)}; }

[[noreturn]] void die() {
  app::logger::Companion::instance()->info("Complying with the request to die");
  std::fflush(nullptr);
  ::_exit(666);
}

}  // namespace

Task<void> DaemonTestWsApiServerImpl::serverStatus(Channel<ws::TestServerStatus> outgoing) {
  ws::TestServerStatus connected = ws::ServerConnected{version_, app::daemon::shared::ProcessTokenFuncs::currentPid()};
  co_await outgoing.Send(std::move(connected));
  ws::TestServerStatus running = statusMessage("running");
  co_await outgoing.Send(std::move(running));
}

Task<void> DaemonTestWsApiServerImpl::clientStatus(Channel<ws::TestClientStatus> incoming) {
  for (;;) {
    const auto message = co_await next(incoming);
    if (!message) co_return;
    printReceived(*message);
  }
}

Task<void> DaemonTestWsApiServerImpl::status(Channel<ws::TestClientStatus> incoming, Channel<ws::TestServerStatus> outgoing) {
  ws::TestServerStatus connected = ws::ServerConnected{version_, app::daemon::shared::ProcessTokenFuncs::currentPid()};
  co_await outgoing.Send(std::move(connected));
  for (;;) {
    const auto message = co_await next(incoming);
    if (!message) co_return;
    printReceived(*message);
    if (const auto* client = std::get_if<ws::ClientConnected>(&*message)) {
      ws::TestServerStatus answer = statusMessage("client connected: " + client->clientId);
      co_await outgoing.Send(std::move(answer));
    } else if (const auto* status = std::get_if<ws::TestClientStatusMessage>(&*message)) {
      if (status->status == "die") die();
      if (status->status == "throw") throw quill::util::IllegalStateException("Complying with the request to throw");
      ws::TestServerStatus answer = statusMessage("acknowledged: " + status->status);
      co_await outgoing.Send(std::move(answer));
    } else {
      const auto& gone = std::get<ws::ClientDisconnected>(*message);
      ws::TestServerStatus answer = statusMessage("client disconnected: " + gone.reason.value_or("null"));
      co_await outgoing.Send(std::move(answer));
      co_return;
    }
  }
}

Task<void> DaemonTestWsApiServerImpl::echoPath(std::string value, Channel<ws::TestServerStatus> outgoing) {
  ws::TestServerStatus echoed = statusMessage(std::move(value));
  co_await outgoing.Send(std::move(echoed));
}

void installDaemonTestWsApi(Routing& route, std::shared_ptr<DaemonTestWsApiServer> api) {
  using app::daemon::endpoints::runtime::server::WsFuncs;
  using app::daemon::endpoints::runtime::shared::InOutSerializers;
  using app::daemon::endpoints::runtime::shared::InSerializers;
  using app::daemon::endpoints::runtime::shared::OutSerializers;
  WsFuncs::serverWebSocketOut(route, "/test/server-status", OutSerializers<ws::TestServerStatus>(),
                              [api](Call&, Channel<ws::TestServerStatus> outgoing) -> Task<void> {
                                co_await api->serverStatus(std::move(outgoing));
                              });
  WsFuncs::serverWebSocketIn(route, "/test/client-status", InSerializers<ws::TestClientStatus>(),
                             [api](Call&, Channel<ws::TestClientStatus> incoming) -> Task<void> {
                               co_await api->clientStatus(std::move(incoming));
                             });
  WsFuncs::serverWebSocketInOut(route, "/test/status", InOutSerializers<ws::TestClientStatus, ws::TestServerStatus>(),
                                [api](Call&, Channel<ws::TestClientStatus> incoming, Channel<ws::TestServerStatus> outgoing) -> Task<void> {
                                  co_await api->status(std::move(incoming), std::move(outgoing));
                                });
  WsFuncs::serverWebSocketOut(route, "/test/echo-path/{value}", OutSerializers<ws::TestServerStatus>(),
                              [api](Call& call, Channel<ws::TestServerStatus> outgoing) -> Task<void> {
                                std::string value = RequiredParameterFuncs::requiredParameter(call, "value");
                                co_await api->echoPath(std::move(value), std::move(outgoing));
                              });
}

}  // namespace app::daemon::endpoints::test::server
