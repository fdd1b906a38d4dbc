// The local API server on a temporary socket: one start report, a rebuilt instance when the socket file
// goes, and the two failure kinds.

#include "daemon/core/server/server.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace app::daemon::server {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::client::HttpClient;
using rt::Task;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    char pattern[] = "/tmp/vsv-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~ServerTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

Task<int> statusOf(const fs::path& socket, const std::string& path) {
  HttpClient client(socket);
  try {
    auto answer = co_await client.send(client.request(http::verb::get, "http://localhost" + path));
    co_return static_cast<int>(answer.result_int());
  } catch (...) {
    co_return 0;
  }
}

// Waits until `path` answers `status` on `socket`.
Task<void> waitForStatus(fs::path socket, std::string path, int status) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const int answered = co_await statusOf(socket, path);
    if (answered == status) break;
    if (std::chrono::steady_clock::now() > until) throw quill::util::IllegalStateException("timed out");
    co_await rt::Delay(5ms);
  }
}

TEST_F(ServerTest, ARemovedSocketFileGetsANewInstanceWithTheRoutesAgainAndNoSecondStart) {
  const fs::path socket = dir_ / "sub" / "qorl";
  std::atomic<int> started = 0;
  std::atomic<int> installed = 0;
  RoutingInstaller installer = [&](Routing& routing) {
    ++installed;
    routing.route(http::verb::get, "/hello", [](Call& call) -> Task<void> {
      call.respond(http::status::ok, "text/plain", "hi");
      co_return;
    });
  };
  auto body = [&]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      auto serve = [&]() -> Task<void> {
        std::function<void()> onStarted = [&] { ++started; };
        const ServerSettings settings{socket, 20ms};
        co_await ServerFuncs::runServerSuspending(std::move(onStarted), installer, settings);
      };
      auto server = scope.Launch(serve);
      co_await waitForStatus(socket, "/hello", 200);
      struct stat info {};
      EXPECT_EQ(::lstat(socket.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0077, 0u);
      EXPECT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      fs::remove(socket);
      while (installed.load() < 2) co_await rt::Delay(5ms);
      co_await waitForStatus(socket, "/hello", 200);
      EXPECT_EQ(started.load(), 1);
      EXPECT_EQ(co_await statusOf(socket, "/missing"), 404);
      server->Cancel();
    });
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST_F(ServerTest, AFailingInstallerIsAConfigurationFailureAndABindFailureAStartFailure) {
  RoutingInstaller failing = [](Routing&) { throw quill::util::IllegalStateException("no routes"); };
  const ServerSettings inDir{dir_ / "qorl", 20ms};
  auto configure = [&]() -> Task<void> { co_await ServerFuncs::runServerSuspending(nullptr, failing, inDir); };
  EXPECT_THROW(rt::RunBlocking(configure, rt::Context(rt::dispatchers::Default())), ServerConfigurationFailure);

  std::ofstream(dir_ / "file") << "x";
  RoutingInstaller none = [](Routing&) {};
  const ServerSettings belowAFile{dir_ / "file" / "qorl", 20ms};
  auto start = [&]() -> Task<void> { co_await ServerFuncs::runServerSuspending(nullptr, none, belowAFile); };
  EXPECT_THROW(rt::RunBlocking(start, rt::Context(rt::dispatchers::Default())), ServerStartFailure);
}

TEST_F(ServerTest, TouchingTellsWhetherTheFileIsThere) {
  const auto file = dir_ / "touched";
  std::ofstream(file) << "x";
  fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
  const auto before = fs::last_write_time(file);
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(co_await ServerFuncs::safeUpdateLastModified(file));
    EXPECT_FALSE(co_await ServerFuncs::safeUpdateLastModified(dir_ / "gone"));
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  EXPECT_GT(fs::last_write_time(file), before);
}

}  // namespace
}  // namespace app::daemon::server
