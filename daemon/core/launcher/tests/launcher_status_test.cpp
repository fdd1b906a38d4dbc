// One status check of the launcher against real sockets (the default one and the one of socket_info),
// and the shutdown request to the recorded daemon.
// Each test runs in its own process (the directories and the socket are read once per process).

#include "applib/logger/recording_logger.h"
#include "daemon/core/launcher/launcher.h"
#include "daemon/core/launcher/recovery.h"
#include "daemon/core/runtime/runtime_files.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace app::daemon::launcher {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::HttpServer;
using app::daemon::endpoints::runtime::server::Routing;
using app::logger::Level;

class LauncherStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lst-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("VELMORA_DAEMON_SOCKET_DIRECTORY", (root_ / "default").c_str(), 1);
    ::setenv("VELMORA_DAEMON_DATA_DIRECTORY", (root_ / "data").c_str(), 1);
    ::setenv("VELMORA_DAEMON_BUNDLES_DIRECTORY", (root_ / "bundles").c_str(), 1);
    fs::create_directories(root_ / "default");
    fs::create_directories(root_ / "data");
    handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(log_));
  }
  void TearDown() override {
    handle_.reset();
    fs::remove_all(root_);
  }
  // Serves GET /status at `socket` with `status` and `body` while `check` runs.
  StatusCheckResult checkWhileServing(const fs::path& socket, int status, const std::string& body) {
    const std::function<void(Routing&)> install = [&](Routing& routing) {
      routing.route(http::verb::get, "/status", [&](Call& call) -> rt::Task<void> {
        call.respond(static_cast<http::status>(status), "application/json", body);
        co_return;
      });
    };
    std::optional<StatusCheckResult> result;
    const std::function<rt::Task<void>()> check = [&]() -> rt::Task<void> { result = co_await Launcher::checkDaemonStatus("initial"); };
    auto run = [&]() -> rt::Task<void> { co_await endpoints_test::ServingHere(socket, install, check); };
    rt::RunBlocking(run, rt::Context(rt::dispatchers::Default()));
    return *result;
  }
  // Runs the shutdown of the recorded daemon while the default socket answers its request with 500,
  // after `onRequest`; gives the request bodies that arrived.
  std::vector<std::string> shutdownWhileAnswering500(const std::function<void()>& onRequest) {
    std::vector<std::string> bodies;
    const std::function<void(Routing&)> install = [&](Routing& routing) {
      routing.route(http::verb::post, "/internal/shutdown", [&](Call& call) -> rt::Task<void> {
        bodies.push_back(call.request().body());
        onRequest();
        call.respond(http::status::internal_server_error, "text/plain", "refused");
        co_return;
      });
    };
    const std::function<rt::Task<void>()> shutdown = []() -> rt::Task<void> { co_await ShutdownFuncs::shutdownMainProcess(); };
    auto run = [&]() -> rt::Task<void> { co_await endpoints_test::ServingHere(root_ / "default" / "qorl", install, shutdown); };
    rt::RunBlocking(run, rt::Context(rt::dispatchers::Default()));
    return bodies;
  }
  bool logged(Level level, const std::string& text) {
    for (const auto& message : log_->messages(level)) {
      if (message == text) return true;
    }
    return false;
  }
  fs::path root_;
  std::shared_ptr<app::logger::RecordingLogger> log_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

TEST_F(LauncherStatus, ADaemonThatAnswersWithAnErrorIsEnded) {
  const pid_t recorded = ::fork();
  if (recorded == 0) {
    for (;;) ::pause();
  }
  const auto token = app::daemon::shared::ProcessTokenFuncs::processToken(recorded);
  ASSERT_TRUE(token);
  const runtime::DaemonStartupProcessInfo info{"0.9.10154", recorded, token, 1, runtime::StartupPhase::SERVER_STARTED};
  runtime::StartupProcessInfoFuncs::writeStartupProcessInfo(runtime::StartupProcessInfoFuncs::startupProcessInfoFilePath(), info);

  const auto result = checkWhileServing(root_ / "default" / "qorl", 500, "broken");
  EXPECT_EQ(result.text(), "Error");
  EXPECT_TRUE(logged(Level::ERROR, "Daemon responded with an error (initial): HTTP_ERROR"));
  EXPECT_TRUE(logged(Level::WARN, "Killing main process: " + info.text()));
  int status = 0;
  ASSERT_EQ(::waitpid(recorded, &status, 0), recorded);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A recorded daemon process that waits until it is ended.
runtime::DaemonStartupProcessInfo recordPausingProcess() {
  const pid_t recorded = ::fork();
  if (recorded == 0) {
    for (;;) ::pause();
  }
  const runtime::DaemonStartupProcessInfo info{"0.9.10154", recorded, app::daemon::shared::ProcessTokenFuncs::processToken(recorded), 1,
                                               runtime::StartupPhase::SERVER_STARTED};
  runtime::StartupProcessInfoFuncs::writeStartupProcessInfo(runtime::StartupProcessInfoFuncs::startupProcessInfoFilePath(), info);
  return info;
}

TEST_F(LauncherStatus, AShutdownAnsweredWithAnErrorStillWaitsForTheDaemonButOnlyFiveSeconds) {
  const auto info = recordPausingProcess();
  const auto bodies = shutdownWhileAnswering500([] {});
  const auto token = app::daemon::shared::ProcessTokenFuncs::currentProcessToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(bodies, std::vector<std::string>{R"({"reason":"update","requesterProcessToken":)" + nlohmann::json(*token).dump() + "}"});
  EXPECT_TRUE(logged(Level::INFO, "POST /internal/shutdown -> 500 Internal Server Error"));
  EXPECT_TRUE(logged(Level::WARN, "Shutdown timed out after 5s; falling back to kill loop"));
  EXPECT_EQ(::kill(static_cast<pid_t>(info.pid), 0), 0) << "the shutdown itself ends nothing";
  ::kill(static_cast<pid_t>(info.pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(info.pid), nullptr, 0);
}

TEST_F(LauncherStatus, ADaemonGoneBeforeTheWaitHasExitedGracefully) {
  const auto info = recordPausingProcess();
  const auto pid = static_cast<pid_t>(info.pid);
  shutdownWhileAnswering500([pid] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  EXPECT_TRUE(logged(Level::INFO, "Existing daemon process exited gracefully."));
  EXPECT_FALSE(logged(Level::WARN, "Shutdown timed out after 5s; falling back to kill loop"));
}

TEST_F(LauncherStatus, ADaemonOnTheRecordedSocketIsReusedOrReportedWithThatSocket) {
  const fs::path other = root_ / "other.sock";
  runtime::SocketInfoFuncs::writeSocketInfo(runtime::SocketInfoFuncs::socketInfoPath(), other.string());
  const auto ok = checkWhileServing(other, 200, R"({"pid":77,"processToken":"77:b:1","version":"0.9.10154"})");
  EXPECT_EQ(ok.text(), "Ok(runningInfo=DaemonRunningInfo(pid=77, processToken=77:b:1, version=0.9.10154, socketPath=" +
                           other.string() + "))");
  EXPECT_TRUE(logged(Level::WARN, "Daemon is responding at '" + other.string() + "' - reusing"));

  const auto malformed = checkWhileServing(other, 200, R"({"pid":77})");
  EXPECT_EQ(malformed.text(), "Error");
  EXPECT_TRUE(logged(Level::ERROR, "Daemon responded with an error (initial): MALFORMED_BODY"));
}

TEST_F(LauncherStatus, NothingAnsweringAndNothingRecordedIsNoResponse) {
  const auto result = rt::RunBlocking([]() -> rt::Task<StatusCheckResult> { co_return co_await Launcher::checkDaemonStatus("3"); });
  EXPECT_EQ(result.text(), "NoResponse(reason=SOCKET_MISSING)");
  EXPECT_TRUE(logged(Level::DEBUG, "Checking if daemon is responding (3)"));
  EXPECT_TRUE(logged(Level::DEBUG, "Daemon didn't respond (3): SOCKET_MISSING"));
  EXPECT_TRUE(logged(Level::DEBUG, "Cannot find main process"));
}

}  // namespace
}  // namespace app::daemon::launcher
