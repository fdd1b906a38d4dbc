// Connection loops over real loopback connections: a loop is given back once the last connection on
// it is gone and its idle grace is over, and started again for the next one; a loop waiting idle
// serves the next connection; a connection that arrives while the loop it goes to is being retired
// is still served, and whatever a call built on its loop keeps that loop alive.

#include "ombrix/transport/connection_loops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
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
  explicit LoopServer(ombrix::service::OmbrixGrpcServer& service, tr::Http2Settings settings = {}) {
    auto listener = tr::BindTcpListener(runtime_.executor(), {"127.0.0.1", std::nullopt, false}, false);
    port_ = listener.local_endpoint().port();
    incoming_ = tr::MakeTcpConnectionSource(std::move(listener), nullptr, nullptr, shutdown_);
    served_ = runtime_.Start(tr::ServeConnections(*incoming_, service.AsCallHandler(), shutdown_, settings));
  }
  ~LoopServer() { Drain(std::chrono::hours(1)); }
  // Starts the drain; whether serving has ended within `limit`.
  bool Drain(std::chrono::milliseconds limit) {
    shutdown_.MarkShuttingDown();
    return served_.wait_for(limit) == std::future_status::ready;
  }
  int port() const { return port_; }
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

// Sets how long idle loops wait for a connection, for the length of a test.
class IdleGrace {
 public:
  explicit IdleGrace(std::chrono::milliseconds grace) : former_(tr::SetIdleConnectionLoopGrace(grace)) {}
  ~IdleGrace() { tr::SetIdleConnectionLoopGrace(former_); }

 private:
  std::chrono::milliseconds former_;
};

bool AwaitNoHolds() {
  return testing_support::AwaitCondition([] { return tr::ConnectionLoopHolds() == 0; });
}

// A client that keeps a call open (its request body never comes) cannot hold the drain beyond its
// limit: the connection is closed then, and serving ends.
TEST_F(ConnectionLoops, ADrainEndsAtItsLimitWhenAClientKeepsACallOpen) {
  tr::Http2Settings settings;
  settings.drain_limit = 200ms;
  LoopServer server(service_, settings);
  auto client = server.Connect();
  ASSERT_TRUE(Answers(*client, "first"));
  auto open = client->CallOpen(kTestPath, testing_support::FrameHeader(100), {}, 100ms);
  EXPECT_FALSE(open.closed);
  EXPECT_TRUE(server.Drain(20s));
}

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

// Connections one after another, each gone before the next arrives: the loop the first one started
// serves every later one while it waits idle in between, and is given back once its grace is over.
TEST_F(ConnectionLoops, ShortConnectionsOneAfterAnotherAreServedByTheLoopThatWaitsIdle) {
  IdleGrace grace(std::chrono::hours(1));
  LoopServer server(service_);
  const std::size_t started = tr::ConnectionLoopStarts();
  for (int i = 0; i < 10; ++i) {
    {
      auto client = server.Connect();
      ASSERT_TRUE(Answers(*client, "short " + std::to_string(i)));
    }
    ASSERT_TRUE(AwaitNoHolds()) << "connection " << i;
  }
  EXPECT_EQ(tr::ConnectionLoopStarts() - started, 1u);
  EXPECT_EQ(tr::LiveConnectionLoops(), 1u);
  tr::SetIdleConnectionLoopGrace(0ms);
  EXPECT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit));
}

// Connections on loops of their own end together: one of their loops waits idle, the others are
// given back at once, so that a burst leaves little behind.
TEST_F(ConnectionLoops, OneLoopWaitsIdleAfterABurstOfConnectionsEnds) {
  IdleGrace grace(std::chrono::hours(1));
  LoopServer server(service_);
  const std::size_t burst = std::min<std::size_t>(6, tr::ConnectionLoopCount());
  const std::size_t kept = 1;
  std::vector<std::unique_ptr<RawH2Client>> clients;
  for (std::size_t i = 0; i < burst; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(Answers(*clients.back(), "burst"));
  }
  EXPECT_EQ(tr::LiveConnectionLoops(), burst);
  clients.clear();
  ASSERT_TRUE(AwaitNoHolds());
  EXPECT_TRUE(testing_support::AwaitCondition([&] { return tr::LiveConnectionLoops() == kept; }))
      << tr::LiveConnectionLoops() << " loops live";
  // The idle ones still serve.
  for (std::size_t i = 0; i < kept; ++i) {
    clients.push_back(server.Connect());
    EXPECT_TRUE(Answers(*clients.back(), "again"));
  }
  clients.clear();
  tr::SetIdleConnectionLoopGrace(0ms);
  EXPECT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit));
}

// A loop that served many connections at once does not wait idle once they have ended: it is given
// back at once, whatever its grace.
TEST_F(ConnectionLoops, ALoopThatServedManyConnectionsAtOnceIsGivenBackAtOnce) {
  IdleGrace grace(std::chrono::hours(1));
  LoopServer server(service_);
  // Round-robin: every loop gets more connections than an idle loop may have served (four), with
  // room for a hold taken for a connection that was gone before it was accepted.
  const std::size_t connections = 6 * tr::ConnectionLoopCount();
  std::vector<std::unique_ptr<RawH2Client>> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(Answers(*clients.back(), "many"));
  }
  clients.clear();
  EXPECT_TRUE(tr::AwaitNoConnectionLoops(kGiveBackLimit)) << tr::LiveConnectionLoops() << " loops live";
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

// A client that sends its preface and then only answers the server's pings (as a drain needs), on
// a thread of its own, until the server ends the connection.
class PingAnsweringClient {
 public:
  explicit PingAnsweringClient(int port) : fd_(testing_support::ConnectLoopback(port)) {
    static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
    if (fd_ < 0) return;
    connected_ = Send(kPreface, sizeof kPreface - 1);
    if (connected_) answering_ = std::thread([this] { Answer(); });
  }
  ~PingAnsweringClient() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (answering_.joinable()) answering_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  void Answer() {
    for (;;) {
      unsigned char head[9];
      if (!ReadExactly(head, sizeof head)) return;
      std::vector<unsigned char> payload((std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2]);
      if (!ReadExactly(payload.data(), payload.size())) return;
      const bool ping = head[3] == 0x6 && (head[4] & 0x1) == 0;
      if (!ping) continue;
      head[4] = 0x1;  // ACK, same payload
      if (!Send(head, sizeof head) || !Send(payload.data(), payload.size())) return;
    }
  }
  bool Send(const void* bytes, std::size_t size) {
    return ::send(fd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  bool ReadExactly(unsigned char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::recv(fd_, into + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::thread answering_;
};

// Connections are handed to their loops while the drain starts: one that the accepting task counted
// before the drain but that starts on its loop only after it is drained too, or the server would
// wait for it for ever (its client stays connected).
TEST_F(ConnectionLoops, ConnectionsHandedOutAsTheDrainStartsAreDrainedToo) {
  const int rounds = std::getenv("OMBRIX_LOOP_RACE_ROUNDS") ? std::atoi(std::getenv("OMBRIX_LOOP_RACE_ROUNDS")) : 20;
  for (int round = 0; round < rounds; ++round) {
    LoopServer server(service_);
    std::vector<std::unique_ptr<PingAnsweringClient>> clients;
    std::atomic<bool> first_connected{false};
    std::thread connecting([&] {
      for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<PingAnsweringClient>(server.port()));
        first_connected.store(true);
        first_connected.notify_one();
      }
    });
    first_connected.wait(false);
    const bool drained = server.Drain(kGiveBackLimit);
    connecting.join();
    ASSERT_TRUE(clients.front()->connected());
    ASSERT_TRUE(drained) << "round " << round;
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
