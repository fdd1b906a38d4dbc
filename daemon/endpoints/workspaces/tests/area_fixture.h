#pragma once
// The /larkspur and /workspaces areas on a real kernel with the daemon's middleware, the applications'
// types and the rete, served on a real Unix socket (the workspace routes installed twice, as the
// daemon does), with curl and a Beast WebSocket client as the clients, run off the kernel's threads.

#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/endpoints/larkspur/larkspur_api.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "daemon/endpoints/runtime/tests/ws_peer.h"
#include "daemon/endpoints/workspaces/workspaces_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

// ASSERT_TRUE for coroutine bodies: a failure ends the body.
#define CO_ASSERT_TRUE(condition)          \
  if (!(condition)) {                      \
    ADD_FAILURE() << "Failed: " #condition; \
    co_return;                             \
  }

namespace area_testing {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace workspaces = app::daemon::endpoints::workspaces::server;
namespace larkspur = app::daemon::endpoints::larkspur::server;
using app::daemon::applications::testing::InAppsKernel;
using endpoints_test::CurlAnswer;
using endpoints_test::WsPeer;
using nlohmann::ordered_json;
using quill::kernel::ChangeFuncs;
using rt::Task;

// The time every hiding and opening is stamped with.
inline constexpr int64_t kNowMillis = 1700000000123;

struct Area {
  fs::path socket;
  fs::path dir;

  Task<CurlAnswer> http(std::string method, std::string target, std::optional<std::string> body = std::nullopt) const {
    auto call = [&]() -> Task<CurlAnswer> {
      std::vector<std::string> headers;
      if (body) headers.push_back("Content-Type: application/json");
      co_return endpoints_test::Curl(socket, method, target, body, headers);
    };
    co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), call);
  }
  // The answer's body as JSON; fails the test unless the status is `status`.
  Task<ordered_json> json(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                          int status = 200) const {
    const CurlAnswer answer = co_await http(method, target, body);
    EXPECT_EQ(answer.status, status) << method << " " << target << ": " << answer.body;
    co_return answer.body.empty() ? ordered_json() : ordered_json::parse(answer.body);
  }

  Task<std::unique_ptr<WsPeer>> connect(std::string target) const {
    auto open = [&]() -> Task<std::unique_ptr<WsPeer>> { co_return std::make_unique<WsPeer>(socket, target); };
    co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), open);
  }
  // The next message as JSON; null once the connection has ended.
  static Task<ordered_json> read(WsPeer& peer) {
    auto next = [&]() -> Task<std::optional<std::string>> { co_return peer.read(); };
    const auto text = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), next);
    co_return text ? ordered_json::parse(*text) : ordered_json();
  }

  // Reports workspaces as an IDE does; their ids in order.
  Task<std::vector<std::string>> report(ordered_json workspaces) const {
    ordered_json body = {{"workspaces", std::move(workspaces)}};
    const auto answer = co_await json("POST", "/larkspur/workspaces/batch", body.dump());
    co_return answer.at("ids").get<std::vector<std::string>>();
  }
  // Registers an open method; its id.
  Task<std::string> method(std::string toolPath, std::string name, std::string code) const {
    const ordered_json body = {{"toolPath", toolPath}, {"toolName", name}, {"productCode", code}};
    const auto answer = co_await json("POST", "/larkspur/open-methods", body.dump());
    co_return answer.at("id").get<std::string>();
  }
};

// body(area) with the two areas served; the local environment exists.
inline void InArea(std::function<Task<void>(Area&)> body) {
  app::daemon::testing::TempDir temp;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    co_await ChangeFuncs::change(
        [](const tendrildb::ChangeScope& scope) { app::daemon::applications::larkspur::workspaces::initLarkspurWorkspaces(scope); });
    const rt::Context context = co_await rt::CurrentContext();
    const workspaces::Clock clock = [] { return app::ids::Instant::ofEpochMilli(kNowMillis); };
    auto ide = std::make_shared<larkspur::DaemonLarkspurApiServerImpl>();
    auto rest = std::make_shared<workspaces::DaemonWorkspacesApiServerImpl>(clock);
    auto live = std::make_shared<workspaces::DaemonWorkspacesWsApiServerImpl>(context, clock);
    std::function<void(endpoints_test::Routing&)> install = [&](endpoints_test::Routing& routing) {
      larkspur::installDaemonLarkspurApi(routing, ide);
      workspaces::installDaemonWorkspacesApi(routing, rest);
      workspaces::installDaemonWorkspacesWsApi(routing, live);
      workspaces::installDaemonWorkspacesApi(routing, rest);
      workspaces::installDaemonWorkspacesWsApi(routing, live);
    };
    Area area{temp.path() / "api.socket", temp.path()};
    std::function<Task<void>()> run = [&]() { return body(area); };
    co_await endpoints_test::ServingHere(area.socket, install, run);
  });
}

// A workspace entry of a batch.
inline ordered_json Entry(const std::string& path, const std::string& title, std::vector<std::string> codes = {"LK"}) {
  return {{"path", path}, {"title", title}, {"productCodes", codes}};
}

}  // namespace area_testing
