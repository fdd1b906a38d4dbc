// Connection loops over real loopback connections: a loop is given back once the last connection on
// it is gone and started again for the next one, a connection that arrives while the loop it goes
// to is being retired is still served, and whatever a call built on its loop keeps that loop alive.

#include "ombrix/transport/connection_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "ombrix.pb.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/tcp_server.h"
#include "raw_h2_client.h"
#include "runtime_fixture.h"
#include "test_service.h"

namespace {

namespace asio = boost::asio;
namespace tr = ombrix::transport;
using namespace std::chrono_literals;
using testing_support::RawH2Client;

constexpr char kTestPath[] = "/ombrix_grpc.OmbrixGrpc/Test";
constexpr auto kGiveBackLimit = 30s;

std::string TestRequest(const std::string& data) {
  ombrix_grpc::TestRequest request;
  request.set_request_data(data);
  return testing_support::Frame(request.SerializeAsString());
}

// The agent's plain TCP serving in this process, on loopback.
class LoopServer {
 public:
  explicit LoopServer(ombrix::service::OmbrixGrpcServer& service) {
    auto listener = tr::BindTcpListener(runtime_.executor(), {"127.0.0.1", std::nullopt, false}, false);
    port_ = listener.local_endpoint().port();
    incoming_ = tr::MakeTcpConnectionSource(std::move(listener), nullptr, nullptr, shutdown_);
    served_ = runtime_.Start(tr::ServeConnections(*incoming_, service.AsCallHandler(), shutdown_));
  }
  ~LoopServer() {
    shutdown_.MarkShuttingDown();
    served_.wait();
  }
  std::unique_ptr<RawH2Client> Connect() {
    const int fd = testing_support::ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    return std::make_unique<RawH2Client>(fd);
  }

 private:
  testing_support::Runtime runtime_;
  tr::ShutdownSignal shutdown_ = tr::ShutdownSignal::Create();
  std::unique_ptr<tr::ConnectionSource> incoming_;
  std::future<void> served_;
  int port_ = 0;
};

bool Answers(RawH2Client& client, const std::string& data) {
  const auto response = client.Call(kTestPath, TestRequest(data));
  return response.GrpcStatus() == "0" && response.body.find(data) != std::string::npos;
}

class ConnectionLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_service::BindTestMethods(service_);
    ASSERT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit)) << "an earlier test left a loop running";
  }
  ombrix::service::OmbrixGrpcServer service_;
};

TEST_F(ConnectionLoops, LoopsAreGivenBackWhenTheirConnectionsEndAndStartedAgainForTheNext) {
  LoopServer server(service_);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawH2Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(server.Connect());
      EXPECT_TRUE(Answers(*clients.back(), "round " + std::to_string(round)));
    }
    EXPECT_GE(tr::LiveConnectionLoops(), std::min<std::size_t>(3, tr::ConnectionLoopCount()));
    clients.clear();
    EXPECT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit)) << "round " << round;
  }
}

// Every slot but one is held by a connection, so the next connection goes to the slot whose last
// connection is closing at that moment: it gets the retiring loop or a fresh one, never a loop that
// stops under it.
TEST_F(ConnectionLoops, AConnectionArrivingWhileItsLoopIsRetiredIsServed) {
  LoopServer server(service_);
  const std::size_t slots = tr::ConnectionLoopCount();
  const int rounds = std::getenv("OMBRIX_LOOP_RACE_ROUNDS") ? std::atoi(std::getenv("OMBRIX_LOOP_RACE_ROUNDS")) : 20;
  for (int round = 0; round < rounds; ++round) {
    auto closing = server.Connect();
    ASSERT_TRUE(Answers(*closing, "closing"));
    std::vector<std::unique_ptr<RawH2Client>> others;
    while (others.size() < slots - 1) {
      others.push_back(server.Connect());
      ASSERT_TRUE(Answers(*others.back(), "held"));
    }
    std::thread closer([&closing] { closing.reset(); });
    auto arriving = server.Connect();
    closer.join();
    ASSERT_TRUE(Answers(*arriving, "arriving")) << "round " << round;
  }
  EXPECT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit));
}

// A call keeps a timer made on its loop after the call and its connection have ended: the loop
// must still run the timer's wait, and is given back only once the timer is gone.
TEST_F(ConnectionLoops, WhatACallBuiltOnItsLoopKeepsTheLoopAfterTheConnectionEnds) {
  std::mutex mutex;
  std::shared_ptr<asio::steady_timer> kept;
  service_.Bind("Test", tr::UnaryMethod<ombrix_grpc::TestRequest, ombrix_grpc::TestResponse>{
                            testing_service::ProtoReader<ombrix_grpc::TestRequest>(),
                            testing_service::ProtoWriter<ombrix_grpc::TestResponse>(),
                            [&](tr::Request<ombrix_grpc::TestRequest> request)
                                -> asio::awaitable<tr::StatusOr<tr::Response<ombrix_grpc::TestResponse>>> {
                              auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
                              {
                                std::lock_guard lock(mutex);
                                kept = timer;
                              }
                              ombrix_grpc::TestResponse response;
                              response.set_response_data(request.message.request_data());
                              co_return tr::Response<ombrix_grpc::TestResponse>{{}, std::move(response), {}};
                            }});
  LoopServer server(service_);
  {
    auto client = server.Connect();
    ASSERT_TRUE(Answers(*client, "keep"));
  }
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex);
    timer = std::move(kept);
  }
  ASSERT_TRUE(timer);
  // The connection has let go of its loop; the timer is all that is left on it.
  ASSERT_TRUE(testing_support::AwaitCondition([] { return tr::ConnectionLoopHolds() == 0; }));
  std::promise<boost::system::error_code> waited;
  timer->expires_after(0s);
  timer->async_wait([&waited](boost::system::error_code ec) { waited.set_value(ec); });
  auto outcome = waited.get_future();
  ASSERT_EQ(outcome.wait_for(kGiveBackLimit), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  EXPECT_GE(tr::LiveConnectionLoops(), 1u);
  timer.reset();
  EXPECT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit));
}

}  // namespace
