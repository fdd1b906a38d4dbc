#include "daemon/endpoints/test/test_api.h"

#include "applib/logger/logger.h"
#include "daemon/apps/satchel/satchel_app.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/ssh/command_records.h"
#include "kernel/base/errors.h"

namespace app::daemon::endpoints::test::server {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::JsonFuncs;
using app::daemon::endpoints::runtime::server::RequiredParameterFuncs;
using app::daemon::endpoints::system::model::LogLevel;
namespace http = boost::beast::http;

namespace {

app::logger::Level toLevel(LogLevel level) {
  switch (level) {
    case LogLevel::TRACE:
      return app::logger::Level::TRACE;
    case LogLevel::DEBUG:
      return app::logger::Level::DEBUG;
    case LogLevel::INFO:
      return app::logger::Level::INFO;
    case LogLevel::WARN:
      return app::logger::Level::WARN;
    case LogLevel::ERROR:
      return app::logger::Level::ERROR;
    case LogLevel::unknown_default_open_api:
      break;
  }
  throw quill::util::IllegalStateException("Unknown log level unknown_default_open_api");
}

// The query string's own value of the name (a path segment of that name does not count).
std::optional<std::string> queryParameter(const Call& call, std::string_view name) {
  const std::string_view target(call.request().target().data(), call.request().target().size());
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (auto& [key, value] : runtime::server::ParseQuery(target.substr(question + 1))) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace

DaemonTestApiServerImpl::DaemonTestApiServerImpl(rt::CompletableDeferred<void> serverShutdownSignal)
    : serverShutdownSignal_(std::move(serverShutdownSignal)) {}

Task<model::VelmoraAppDiscoveryResponse> DaemonTestApiServerImpl::appDiscovered() {
  model::VelmoraAppDiscoveryResponse response;
  if (const auto app = app::daemon::applications::satchel::SatchelApp::getOrNull()) response.installDirectory = app->installDirectory();
  co_return response;
}

Task<void> DaemonTestApiServerImpl::awaitCancellation() {
  auto pending = std::make_shared<rt::CompletableDeferred<void>>(nullptr);
  pendingCancellation_.store(pending);
  co_await pending->Await();
}

Task<void> DaemonTestApiServerImpl::cancelAwait() {
  // The default cancellation, with no cause of its own.
  if (const auto pending = pendingCancellation_.exchange(nullptr)) {
    pending->CompleteExceptionally(std::make_exception_ptr(rt::CancellationException("Cancelled")));
  }
  co_return;
}

Task<void> DaemonTestApiServerImpl::awaitClose() {
  awaitCloseContinuation_.Complete();
  try {
    co_await rt::AwaitCancellation();
  } catch (...) {
    // The request's cancellation ends the wait; it is marked and passes on unchanged.
    awaitCloseEnded_.Complete();
    throw;
  }
  awaitCloseEnded_.Complete();
}

Task<void> DaemonTestApiServerImpl::awaitClosePublished() { co_await awaitCloseContinuation_.Await(); }

Task<void> DaemonTestApiServerImpl::awaitCloseCancelled() { co_await awaitCloseEnded_.Await(); }

Task<void> DaemonTestApiServerImpl::exceptions(std::string exceptionClass, std::optional<std::string> message) {
  if (exceptionClass == "IllegalArgumentException") throw quill::util::IllegalArgumentException(message.value_or(""));
  if (exceptionClass == "IllegalStateException") throw quill::util::IllegalStateException(message.value_or(""));
  throw quill::util::IllegalArgumentException("Unknown exception class: " + exceptionClass);
  co_return;
}

Task<std::string> DaemonTestApiServerImpl::hello(std::string greetingName) { co_return "Hello, " + greetingName; }

Task<void> DaemonTestApiServerImpl::log(model::LogRequest request) {
  const auto level = toLevel(request.level);
  app::logger::tag(app::logger::Companion::instance(), request.loggerName)->log(level, request.message, nullptr);
  co_return;
}

Task<void> DaemonTestApiServerImpl::shutdownServer() {
  app::logger::Companion::instance()->info("Complying with the request to shut down the server");
  serverShutdownSignal_.Complete();
  co_return;
}

Task<model::SshCommandRecordResponse> DaemonTestApiServerImpl::sshCommandRecord(std::string connectionHandle, std::string processId) {
  model::SshCommandRecordResponse response;
  if (const auto record = app::daemon::endpoints::ssh::SshCommandRecordEntity::find(connectionHandle, processId)) response.pid = record->pid();
  co_return response;
}

void installDaemonTestApi(Routing& route, std::shared_ptr<DaemonTestApiServer> api) {
  auto ok = [](Call& call) { call.respondStatus(http::status::ok); };
  route.route(http::verb::get, "/test/app/discovered", [api](Call& call) -> Task<void> {
    const auto response = co_await api->appDiscovered();
    JsonFuncs::respondJson(call, http::status::ok, response);
  });
  route.route(http::verb::post, "/test/await-cancellation", [api, ok](Call& call) -> Task<void> {
    co_await api->awaitCancellation();
    ok(call);
  });
  route.route(http::verb::post, "/test/await-close", [api, ok](Call& call) -> Task<void> {
    co_await api->awaitClose();
    ok(call);
  });
  route.route(http::verb::post, "/test/await-close-cancelled", [api, ok](Call& call) -> Task<void> {
    co_await api->awaitCloseCancelled();
    ok(call);
  });
  route.route(http::verb::post, "/test/await-close-published", [api, ok](Call& call) -> Task<void> {
    co_await api->awaitClosePublished();
    ok(call);
  });
  route.route(http::verb::post, "/test/cancel-await", [api, ok](Call& call) -> Task<void> {
    co_await api->cancelAwait();
    ok(call);
  });
  route.route(http::verb::get, "/test/exceptions", [api, ok](Call& call) -> Task<void> {
    std::string exceptionClass = RequiredParameterFuncs::requiredParameter(call, "exceptionClass");
    co_await api->exceptions(std::move(exceptionClass), queryParameter(call, "message"));
    ok(call);
  });
  route.route(http::verb::get, "/test/hello", [api](Call& call) -> Task<void> {
    const std::string greeting = co_await api->hello(queryParameter(call, "greetingName").value_or("World"));
    call.respond(http::status::ok, "text/plain; charset=UTF-8", greeting);
  });
  route.route(http::verb::post, "/test/log", [api, ok](Call& call) -> Task<void> {
    auto request = JsonFuncs::receiveJson<model::LogRequest>(call);
    co_await api->log(std::move(request));
    ok(call);
  });
  route.route(http::verb::post, "/test/shutdown-server", [api, ok](Call& call) -> Task<void> {
    co_await api->shutdownServer();
    ok(call);
  });
  route.route(http::verb::get, "/test/ssh/command-record", [api](Call& call) -> Task<void> {
    std::string connectionHandle = RequiredParameterFuncs::requiredParameter(call, "connectionHandle");
    std::string processId = RequiredParameterFuncs::requiredParameter(call, "processId");
    const auto response = co_await api->sshCommandRecord(std::move(connectionHandle), std::move(processId));
    JsonFuncs::respondJson(call, http::status::ok, response);
  });
}

}  // namespace app::daemon::endpoints::test::server
