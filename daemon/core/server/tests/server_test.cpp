// The local API server on a temporary socket: one start report, a rebuilt instance when the socket file
// goes, the two failure kinds, and a stop that is bounded whatever its clients and calls do.

#include "daemon/core/server/server.h"
#include "applib/logger/logger.h"
#include "daemon/core/shared/tests/local_sockets.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <future>

namespace app::daemon::server {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::client::HttpClient;
using rt::Task;
using namespace std::chrono_literals;

using app::daemon::testing::localSocketsOpen;

#define SKIP_WITHOUT_LOCAL_SOCKETS() \
  if (!localSocketsOpen()) GTEST_SKIP() << "this system opens no AF_UNIX socket, on which the server listens"

class ServerTest : public ::testing::Test {
 protected:
  app::daemon::testing::TempDir temp_{"vsv-"};
  const fs::path dir_ = temp_.path();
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
  SKIP_WITHOUT_LOCAL_SOCKETS();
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
#ifndef _WIN32
      struct stat info {};
      EXPECT_EQ(::lstat(socket.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0077, 0u);
      EXPECT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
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


// A plain blocking client socket, to be a client that never reads or never closes.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) : socket_(io_) {
    boost::system::error_code error;
    socket_.connect(boost::asio::local::stream_protocol::endpoint(socket.string()), error);
    connected_ = !error;
  }
  bool connected() const { return connected_; }
  void send(const std::string& text) {
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(text), error);
    ASSERT_FALSE(error) << error.message();
  }
  // Everything until the server closes the connection (or resets it).
  std::string readToEnd() {
    std::string all;
    boost::system::error_code error;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(all), error);
    return all;
  }
  // One answer of a known size.
  std::string readSome() {
    char buffer[4096];
    boost::system::error_code error;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
    return error ? std::string() : std::string(buffer, n);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
  bool connected_ = false;
};

// Whether a new connection is still accepted on the socket.
bool accepts(const fs::path& socket) { return RawClient(socket).connected(); }

Task<void> waitUntilRefused(fs::path socket) {
  while (accepts(socket)) co_await rt::Delay(2ms);
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// Serves `installer` on `socket` in a task of `scope`; `listening` completes once it accepts.
rt::JobPtr serveIn(const rt::Scope& scope, RoutingInstaller installer, ServerSettings settings, rt::CompletableDeferred<void> listening) {
  return scope.Launch([installer, settings, listening]() -> Task<void> {
    std::function<void()> onStarted = [listening] { listening.Complete(); };
    co_await ServerFuncs::runServerSuspending(std::move(onStarted), installer, settings);
  });
}

TEST_F(ServerTest, AStoppedServerLetsACallInProgressAnswerWithinTheGracePeriod) {
  SKIP_WITHOUT_LOCAL_SOCKETS();
  const fs::path socket = dir_ / "qorl";
  rt::CompletableDeferred<void> entered;
  rt::CompletableDeferred<void> release;
  RoutingInstaller installer = [&](Routing& routing) {
    routing.route(http::verb::get, "/slow", [entered, release](Call& call) -> Task<void> {
      entered.Complete();
      co_await release.Await();
      call.respond(http::status::ok, "text/plain", "late");
    });
  };
  ServerSettings settings{socket, 1h};
  settings.stopGracePeriod = 1h;  // the call decides when the stop ends
  settings.stopTimeout = 2h;
  int status = 0;
  auto body = [&]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      rt::CompletableDeferred<void> listening;
      auto server = serveIn(scope, installer, settings, listening);
      co_await listening.Await();
      auto call = scope.Launch([&]() -> Task<void> { status = co_await statusOf(socket, "/slow"); });
      co_await entered.Await();
      server->Cancel();
      co_await waitUntilRefused(socket);
      EXPECT_FALSE(server->IsCompleted());
      release.Complete();
      co_await rt::Join(call);
    });
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  EXPECT_EQ(status, 200);
}

TEST_F(ServerTest, AStopEndsClientsThatNeverReadOrNeverCloseAfterTheGracePeriod) {
  SKIP_WITHOUT_LOCAL_SOCKETS();
  const fs::path socket = dir_ / "sub" / "qorl";
  std::atomic<int> installed = 0;
  rt::CompletableDeferred<void> bigStarted;
  RoutingInstaller installer = [&](Routing& routing) {
    ++installed;
    routing.route(http::verb::get, "/hello", [](Call& call) -> Task<void> {
      call.respond(http::status::ok, "text/plain", "hi");
      co_return;
    });
    routing.route(http::verb::get, "/big", [bigStarted](Call& call) -> Task<void> {
      bigStarted.Complete();
      call.respond(http::status::ok, "application/octet-stream", std::string(64 << 20, 'x'));
      co_return;
    });
  };
  ServerSettings settings{socket, 10ms};
  settings.stopGracePeriod = 50ms;
  settings.stopTimeout = 1h;  // the grace period's cancellation must end both connections
  std::optional<RawClient> neverCloses;
  std::optional<RawClient> neverReads;
  auto body = [&]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      rt::CompletableDeferred<void> listening;
      auto server = serveIn(scope, installer, settings, listening);
      co_await listening.Await();
      neverCloses.emplace(socket);
      neverCloses->send(get("/hello"));
      EXPECT_NE(neverCloses->readSome().find("hi"), std::string::npos);
      neverReads.emplace(socket);
      neverReads->send(get("/big"));
      co_await bigStarted.Await();
      fs::remove(socket);
      while (installed.load() < 2) co_await rt::Delay(2ms);
      co_await waitForStatus(socket, "/hello", 200);
      server->Cancel();
    });
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  EXPECT_EQ(neverCloses->readToEnd(), "");
  EXPECT_LT(neverReads->readToEnd().size(), std::size_t{64 << 20});
}

// Lets the stuck call go if the stop says that it waits for it past the hard time-out (so that a stop
// that waits ends and fails the test rather than hanging it), or by hand.
class ReleaseIfTheStopWaits final : public app::logger::Logger {
 public:
  explicit ReleaseIfTheStopWaits(std::promise<void>& release) : release_(release) {}
  using Logger::log;
  void log(const app::logger::LogMessage& message) override {
    if (message.level == app::logger::Level::WARN && message.message &&
        message.message->starts_with("Server did not stop in time; waiting for its remaining calls")) {
      releaseOnce();
    }
  }
  std::string text() const override { return "ReleaseIfTheStopWaits"; }
  void releaseOnce() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void>& release_;
  std::atomic<bool> released_{false};
};

TEST_F(ServerTest, ACallStuckInBlockingWorkIsLeftBehindAtTheHardTimeOut) {
  SKIP_WITHOUT_LOCAL_SOCKETS();
  const fs::path socket = dir_ / "qorl";
  // Owned with the route, as a service is: the call that ends after the stop still reaches it.
  struct Stuck {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ended;
  };
  auto stuck = std::make_shared<Stuck>();
  std::future<void> callEnded = stuck->ended.get_future();
  auto sink = std::make_shared<ReleaseIfTheStopWaits>(stuck->release);
  const app::logger::DelegateHandle captured = app::logger::Companion::instance()->setGlobalDelegate(sink);
  rt::CompletableDeferred<void> entered;
  RoutingInstaller installer = [&](Routing& routing) {
    routing.route(http::verb::get, "/stuck", [entered, stuck](Call& call) -> Task<void> {
      // Set as the call's frame goes, however it ends (here by the stop's cancellation).
      struct Ending {
        std::shared_ptr<Stuck> stuck;
        ~Ending() { stuck->ended.set_value(); }
      } ending{stuck};
      entered.Complete();
      // Blocking work: no cancellation reaches it until it returns.
      auto blocking = [released = stuck->released]() -> Task<void> {
        released.wait();
        co_return;
      };
      co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), blocking);
      call.respond(http::status::ok, "text/plain", "done");
    });
  };
  ServerSettings settings{socket, 1h};
  settings.stopGracePeriod = 20ms;
  settings.stopTimeout = 60ms;
  std::optional<RawClient> client;
  auto body = [&]() -> Task<void> {
    rt::CompletableDeferred<void> listening;
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      auto server = serveIn(scope, installer, settings, listening);
      co_await listening.Await();
      client.emplace(socket);
      client->send(get("/stuck"));
      co_await entered.Await();
      server->Cancel();
    });
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  // The stop has returned with the call still in its blocking work.
  const bool endedBeforeTheStopReturned = callEnded.wait_for(0s) == std::future_status::ready;
  sink->releaseOnce();
  // Let go, the call ends in the task left behind, without a reply, and its connection closes.
  callEnded.wait();
  EXPECT_EQ(client->readToEnd().find("done"), std::string::npos);
  EXPECT_FALSE(endedBeforeTheStopReturned);
}

TEST_F(ServerTest, ACancellationFailureOfTheRunIsAStartFailureUnlessTheCallerWasCancelled) {
  SKIP_WITHOUT_LOCAL_SOCKETS();
  RoutingInstaller none = [](Routing&) {};
  const ServerSettings settings{dir_ / "qorl", 1h};
  std::function<void()> cancelledCallback = [] { throw rt::TimeoutCancellationException("callback timed out"); };
  auto run = [&]() -> Task<void> { co_await ServerFuncs::runServerSuspending(cancelledCallback, none, settings); };
  try {
    rt::RunBlocking(run, rt::Context(rt::dispatchers::Default()));
    ADD_FAILURE() << "the run ended normally";
  } catch (const ServerStartFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("callback timed out"), std::string::npos) << failure.what();
  }
}

}  // namespace
}  // namespace app::daemon::server
