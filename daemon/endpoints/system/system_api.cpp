#include "daemon/endpoints/system/system_api.h"

#include "applib/logger/logger.h"
#include "daemon/apps/process/process_entities.h"
#include "daemon/apps/satchel/satchel_app.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "kernel/base/errors.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::system::server {

using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
using app::daemon::shared::DaemonVersion;
using app::daemon::shared::ProcessTokenFuncs;
namespace http = boost::beast::http;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& systemLog() {
  static const auto logger = app::logger::taggedLogger("DaemonSystemApiServer");
  return logger;
}

const std::shared_ptr<app::logger::TaggedLogger>& internalLog() {
  static const auto logger = app::logger::taggedLogger("DaemonInternalApi");
  return logger;
}

// A bare 200: no body, no content type.
void respondOk(Call& call) { call.respondStatus(http::status::ok); }

model::LogLevel toLogLevel(app::logger::Level level) {
  switch (level) {
    case app::logger::Level::ERROR:
      return model::LogLevel::ERROR;
    case app::logger::Level::WARN:
      return model::LogLevel::WARN;
    case app::logger::Level::INFO:
      return model::LogLevel::INFO;
    case app::logger::Level::DEBUG:
      return model::LogLevel::DEBUG;
    case app::logger::Level::TRACE:
      return model::LogLevel::TRACE;
  }
  return model::LogLevel::DEBUG;
}

app::logger::Level toLevel(model::LogLevel level) {
  switch (level) {
    case model::LogLevel::TRACE:
      return app::logger::Level::TRACE;
    case model::LogLevel::DEBUG:
      return app::logger::Level::DEBUG;
    case model::LogLevel::INFO:
      return app::logger::Level::INFO;
    case model::LogLevel::WARN:
      return app::logger::Level::WARN;
    case model::LogLevel::ERROR:
      return app::logger::Level::ERROR;
    case model::LogLevel::unknown_default_open_api:
      break;
  }
  return app::logger::Level::INFO;  // a level text this side does not know
}

}  // namespace

Task<model::LoggerLevels> DaemonSystemApiServerImpl::getLoggerLevels() {
  model::LoggerLevels answer;
  for (const auto& [name, level] : loggerService_->getLevels()) answer.levels.emplace(name, toLogLevel(level));
  co_return answer;
}

Task<void> DaemonSystemApiServerImpl::setLoggerLevels(model::LoggerLevels levels) {
  std::map<std::string, app::logger::Level> converted;
  for (const auto& [name, level] : levels.levels) converted.emplace(name, toLevel(level));
  loggerService_->setLevels(converted);
  co_return;
}

Task<void> DaemonSystemApiServerImpl::appDiscover(model::VelmoraAppDiscoveryRequest request) {
  systemLog()->info("/app/discover " + quill::records::RecordText(request));
  co_await quill::kernel::ChangeFuncs::change([&request](const tendrildb::ChangeScope& scope) {
    app::daemon::applications::satchel::SatchelApp::createOrUpdate(scope, request.installDirectory);
    app::daemon::applications::SatchelAppProcess::register_(scope, request.pid);
  });
}

Task<model::StatusResponse> DaemonSystemApiServerImpl::status() {
  co_return model::StatusResponse{DaemonVersion::CURRENT_STRING(), ProcessTokenFuncs::currentPid(),
                                  ProcessTokenFuncs::currentProcessToken()};
}

void installDaemonSystemApi(Routing& routing, std::shared_ptr<DaemonSystemApiServer> server) {
  routing.route(http::verb::post, "/app/discover", [server](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::VelmoraAppDiscoveryRequest>(call);
    co_await server->appDiscover(std::move(request));
    respondOk(call);
  });
  routing.route(http::verb::get, "/status", [server](Call& call) -> Task<void> {
    const model::StatusResponse status = co_await server->status();
    JsonFuncs::respondJson(call, http::status::ok, status);
  });
  routing.route(http::verb::get, "/system/logger/levels", [server](Call& call) -> Task<void> {
    const model::LoggerLevels levels = co_await server->getLoggerLevels();
    JsonFuncs::respondJson(call, http::status::ok, levels);
  });
  routing.route(http::verb::post, "/system/logger/levels", [server](Call& call) -> Task<void> {
    auto levels = JsonFuncs::receiveJson<model::LoggerLevels>(call);
    co_await server->setLoggerLevels(std::move(levels));
    respondOk(call);
  });
}

Task<void> DaemonInternalApiServerImpl::shutdown(model::ShutdownRequest request) {
  internalLog()->info("Shutdown requested: reason='" + request.reason +
                      "', requesterProcessToken=" + request.requesterProcessToken.value_or("null"));
  processShutdownSignal_.Complete(request.reason);
  co_return;
}

void installDaemonInternalApi(Routing& routing, std::shared_ptr<DaemonInternalApiServer> server) {
  routing.route(http::verb::post, "/internal/shutdown", [server](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::ShutdownRequest>(call);
    co_await server->shutdown(std::move(request));
    respondOk(call);
  });
}

void installDaemonSshAskpassApi(Routing& routing, SshAskpassHandler handler) {
  routing.route(http::verb::post, "/internal/sshAskpass", [handler](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::SshAskpassRequest>(call);
    const std::optional<std::string> answer = co_await handler(std::move(request.sessionId), std::move(request.prompt));
    call.respond(http::status::ok, "text/plain; charset=UTF-8", answer.value_or(""));
  });
}

void installDaemonHandleUriApi(Routing& routing, HandleUriHandler handler) {
  routing.route(http::verb::post, "/internal/handleUri", [handler](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::HandleUriRequest>(call);
    co_await handler(std::move(request.uri));
    respondOk(call);
  });
}

}  // namespace app::daemon::endpoints::system::server
