// The status probe against real sockets: good and bad answers, a missing and a stale socket, silence.

#include "applib/logger/recording_logger.h"
#include "daemon/core/status/status_probe.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace app::daemon::shared {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace http = boost::beast::http;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::HttpServer;
using app::daemon::endpoints::runtime::server::Routing;
using app::logger::Level;
using rt::Task;
using namespace std::chrono_literals;

StatusCheck failed(StatusCheckFailureReason reason) { return StatusCheck{StatusCheck::Failed{reason}}; }

class StatusProbeTest : public ::testing::Test {
 protected:
  StatusProbeTest() {
    char pattern[] = "/tmp/vst-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~StatusProbeTest() override { fs::remove_all(dir_); }
  std::shared_ptr<app::logger::RecordingLogger> log_ = std::make_shared<app::logger::RecordingLogger>();
  fs::path dir_;
};

TEST_F(StatusProbeTest, AnswersOfADaemon) {
  struct Case {
    std::string body;
    int status;
    StatusCheck expected;
  };
  const std::vector<Case> cases = {
      {R"({"pid":4242,"version":"1.2.3"})", 200, StatusCheck{StatusCheck::Ok{4242, std::nullopt, "1.2.3"}}},
      {R"({"pid":"4242","processToken":null,"version":"1.2.3","other":1})", 200, StatusCheck{StatusCheck::Ok{4242, std::nullopt, "1.2.3"}}},
      {R"({"pid":7,"processToken":"7:b:9","version":"2.0.0"})", 200, StatusCheck{StatusCheck::Ok{7, "7:b:9", "2.0.0"}}},
      {R"({"pid":4242})", 200, failed(StatusCheckFailureReason::MALFORMED_BODY)},
      {R"({"pid":1.5,"version":"1"})", 200, failed(StatusCheckFailureReason::MALFORMED_BODY)},
      {"not json", 200, failed(StatusCheckFailureReason::MALFORMED_BODY)},
      {"down", 503, failed(StatusCheckFailureReason::HTTP_ERROR)},
  };
  const fs::path socket = dir_ / "qorl";
  size_t next = 0;
  const std::function<void(Routing&)> install = [&](Routing& routing) {
    routing.route(http::verb::get, "/status", [&](Call& call) -> Task<void> {
      call.respond(static_cast<http::status>(cases[next].status), "text/plain", cases[next].body);
      co_return;
    });
    routing.route(http::verb::get, "/never", [](Call&) -> Task<void> { co_await rt::AwaitCancellation(); });
  };
  const std::function<Task<void>()> probes = [&]() -> Task<void> {
    for (next = 0; next < cases.size(); ++next) {
      const auto result = co_await UtilFuncs::checkDaemonRespondingAt(log_, socket, 5s);
      EXPECT_EQ(result, cases[next].expected) << cases[next].body << " -> " << result.text();
    }
  };
  auto body = [&]() -> Task<void> { co_await endpoints_test::ServingHere(socket, install, probes); };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  const auto errors = log_->messages(Level::ERROR);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "GET /status failed HTTP_ERROR 503 Service Unavailable: down"), errors.end());
  const StatusCheck ok{StatusCheck::Ok{4242, std::nullopt, "1.2.3"}};
  EXPECT_EQ(ok.text(), "Ok(pid=4242, processToken=null, version=1.2.3)");
}

TEST_F(StatusProbeTest, NoDaemonAtTheSocket) {
  // A stale socket file: bound once, its listener gone.
  const fs::path stale = dir_ / "stale";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // A peer that takes the connection and never answers.
  const fs::path silent = dir_ / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::strncpy(address.sun_path, silent.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto body = [&]() -> Task<void> {
    {
      const StatusCheck got = co_await UtilFuncs::checkDaemonRespondingAt(log_, dir_ / "missing", 5s);
      EXPECT_EQ(got, failed(StatusCheckFailureReason::SOCKET_MISSING));
    }
    {
      const StatusCheck got = co_await UtilFuncs::checkDaemonRespondingAt(log_, stale, 5s);
      EXPECT_EQ(got, failed(StatusCheckFailureReason::SOCKET_FAILED));
    }
    {
      const StatusCheck got = co_await UtilFuncs::checkDaemonRespondingAt(log_, silent, 200ms);
      EXPECT_EQ(got, failed(StatusCheckFailureReason::REQUEST_TIMEOUT));
    }
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  ::close(listener);
  EXPECT_TRUE(log_->messages(Level::ERROR).empty());  // none of these is fail-fast
  const auto debug = log_->messages(Level::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Daemon status check timed out after 200ms"), debug.end());
}

}  // namespace
}  // namespace app::daemon::shared
