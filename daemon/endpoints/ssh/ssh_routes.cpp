// The REST routes of the /ssh area: one POST route per operation, a JSON request in, a JSON answer out.

#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "daemon/endpoints/ssh/ssh_api.h"

namespace app::daemon::endpoints::ssh {

namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;

namespace {

template <class Request, class Operation>
void postRoute(Routing& routing, std::string_view path, Operation operation) {
  routing.route(http::verb::post, path, [operation](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<Request>(call);
    const auto answer = co_await operation(std::move(request));
    JsonFuncs::respondJson(call, http::status::ok, answer);
  });
}

}  // namespace

void installDaemonSshApi(Routing& routing, std::shared_ptr<DaemonSshApiServerImpl> server) {
  postRoute<model::CloseInputRequest>(routing, "/ssh/closeInput", [server](auto request) { return server->closeInput(std::move(request)); });
  postRoute<model::ConnectRequest>(routing, "/ssh/connect", [server](model::ConnectRequest request) -> Task<model::ConnectResponse> {
    co_return server->connect(std::move(request));
  });
  postRoute<model::ExecuteCommandRequest>(routing, "/ssh/execute",
                                          [server](auto request) { return server->executeCommand(std::move(request)); });
  postRoute<model::SetCommandKeepAliveRequest>(routing, "/ssh/setCommandKeepAlive",
                                               [server](auto request) { return server->setCommandKeepAlive(std::move(request)); });
  postRoute<model::TerminateCommandRequest>(routing, "/ssh/terminate",
                                            [server](auto request) { return server->terminateCommand(std::move(request)); });
}

}  // namespace app::daemon::endpoints::ssh
