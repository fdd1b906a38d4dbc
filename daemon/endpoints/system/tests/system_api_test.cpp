// /status, the logger levels, /internal/handleUri and /internal/shutdown on a real server over a temporary socket.

#include "daemon/core/shared/process_token.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/system/system_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace app::daemon::endpoints::system {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::client::HttpClient;
using app::daemon::endpoints::runtime::server::HttpServer;
using rt::Task;

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

Task<Answer> send(HttpClient& client, http::verb method, const std::string& path, std::optional<std::string> body = {}) {
  auto request = client.request(method, "http://localhost" + path);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *body;
    request.prepare_payload();
  }
  auto answer = co_await client.send(std::move(request));
  co_return Answer{static_cast<int>(answer.result_int()), std::string(answer[http::field::content_type]), answer.body()};
}

TEST(SystemApi, StatusAndShutdown) {
  char pattern[] = "/tmp/vsy-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path socket = dir / "qorl";
  rt::CompletableDeferred<std::string> shutdownSignal;
  runtime::server::Routing routing;
  server::installDaemonSystemApi(routing, std::make_shared<server::DaemonSystemApiServerImpl>(app::daemon::logging::LogLevelsService::instance()));
  server::installDaemonInternalApi(routing, std::make_shared<server::DaemonInternalApiServerImpl>(shutdownSignal));
  server::installDaemonSystemApi(routing, std::make_shared<server::DaemonSystemApiServerImpl>(app::daemon::logging::LogLevelsService::instance()));  // twice is fine
  std::vector<std::string> handled;
  server::installDaemonHandleUriApi(routing, [&handled](std::string uri) -> Task<void> {
    if (uri.rfind("velmora:", 0) != 0) throw quill::util::IllegalArgumentException("Daemon only handles velmora scheme URIs. Got: x");
    handled.push_back(uri);
    co_return;
  });
  HttpServer http(socket, routing);
  auto body = [&]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      rt::CompletableDeferred<void> listening;
      std::function<void()> started = [listening] { listening.Complete(); };
      auto serve = [&]() -> Task<void> { co_await http.run(started); };
      auto server = scope.Launch(serve);
      co_await listening.Await();
      HttpClient client(socket);

      const auto status = co_await send(client, http::verb::get, "/status");
      EXPECT_EQ(status.status, 200);
      EXPECT_EQ(status.contentType, "application/json");
      const auto json = nlohmann::ordered_json::parse(status.body);
      EXPECT_EQ(json.begin().key(), "version");
      EXPECT_EQ(json.at("version"), app::daemon::shared::DaemonVersion::CURRENT_STRING());
      EXPECT_EQ(json.at("pid"), ::getpid());
      EXPECT_EQ(json.at("processToken"), *app::daemon::shared::ProcessTokenFuncs::currentProcessToken());

      // The levels replace each other as a whole and live in the running process only.
      auto& levels = app::daemon::logging::LogLevels::instance();
      levels.reset(app::logger::Level::INFO);
      levels.set("b", app::logger::Level::WARN);
      const auto before = co_await send(client, http::verb::get, "/system/logger/levels");
      EXPECT_EQ(before.status, 200);
      EXPECT_EQ(nlohmann::json::parse(before.body), nlohmann::json::parse(R"({"levels":{"ROOT":"INFO","b":"WARN"}})"));
      const auto set = co_await send(client, http::verb::post, "/system/logger/levels",
                                     R"({"levels":{"ROOT":"TRACE","a":"DEBUG"}})");
      EXPECT_EQ(set.status, 200);
      EXPECT_EQ(set.body, "");
      EXPECT_EQ(levels.effective("b.c"), app::logger::Level::TRACE);  // b inherits again
      EXPECT_EQ(levels.effective("a.x"), app::logger::Level::DEBUG);
      const auto after = co_await send(client, http::verb::get, "/system/logger/levels");
      EXPECT_EQ(nlohmann::json::parse(after.body), nlohmann::json::parse(R"({"levels":{"ROOT":"TRACE","a":"DEBUG"}})"));
      const auto emptied = co_await send(client, http::verb::post, "/system/logger/levels", R"({"levels":{}})");
      EXPECT_EQ(emptied.status, 200);
      EXPECT_EQ(levels.explicitLevels(), (std::map<std::string, app::logger::Level>{{"ROOT", app::logger::Level::INFO}}));
      const auto unknown = co_await send(client, http::verb::post, "/system/logger/levels", R"({"levels":{"a":"VERBOSE"}})");
      // A level text this side does not know is applied as INFO, not refused.
      EXPECT_EQ(unknown.status, 200);
      EXPECT_EQ(levels.explicitLevels(),
                (std::map<std::string, app::logger::Level>{{"ROOT", app::logger::Level::INFO}, {"a", app::logger::Level::INFO}}));

      // A link is handled before the answer; the handler's failures become the status.
      const auto link = co_await send(client, http::verb::post, "/internal/handleUri", R"({"uri":"velmora://tool?x=1"})");
      EXPECT_EQ(link.status, 200);
      EXPECT_EQ(handled, std::vector<std::string>{"velmora://tool?x=1"});
      const auto foreign = co_await send(client, http::verb::post, "/internal/handleUri", R"({"uri":"x://y"})");
      EXPECT_EQ(foreign.status, 400);
      EXPECT_NE(foreign.body.find("Daemon only handles velmora scheme URIs"), std::string::npos);

      const auto refused = co_await send(client, http::verb::post, "/internal/shutdown", R"({"requesterProcessToken":null})");
      EXPECT_EQ(refused.status, 400);
      EXPECT_FALSE(shutdownSignal.IsCompleted());
      const auto first = co_await send(client, http::verb::post, "/internal/shutdown", R"({"reason":"update","extra":1})");
      EXPECT_EQ(first.status, 200);
      EXPECT_EQ(first.body, "");
      EXPECT_EQ(first.contentType, "");
      const auto second = co_await send(client, http::verb::post, "/internal/shutdown", R"({"reason":"later"})");
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(shutdownSignal.Get(), "update");
      server->Cancel();
    });
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app::daemon::endpoints::system
