// The session methods in the `ombrix` program itself, over loopback TCP with a gRPC C++ client:
// Test shares one run among the calls of one request id, AcknowledgeStream and CloseClientStream
// answer for ids without streams.

#include <future>

#include "session_calls.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class Program : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
};

TEST_F(Program, TestRunsOncePerRequestId) {
  auto before = std::chrono::system_clock::now();
  auto first = std::async(std::launch::async, [&] { return CallTest(*stub_, 11, "one", 300); });
  auto second = std::async(std::launch::async, [&] { return CallTest(*stub_, 11, "two", 300); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.response_data(), b.response_data());
  EXPECT_EQ(a.request_received_at(), b.request_received_at());
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(static_cast<std::int64_t>(a.request_received_at()) + 1000, since_epoch);
  auto echo = CallTest(*stub_, std::nullopt, "");
  EXPECT_EQ(echo.response_data(), "");
}

// The reception time is read before the wait, and the answer comes only after the whole wait: so
// the time plus the delay is never later than the answer's arrival.
TEST_F(Program, TestWaitsItsDelayAfterNotingTheReception) {
  auto millis = [](std::chrono::system_clock::time_point at) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  };
  for (std::uint32_t delay : {0u, 250u}) {
    const auto before = millis(std::chrono::system_clock::now());
    auto answer = CallTest(*stub_, std::nullopt, "d", delay);
    const auto after = millis(std::chrono::system_clock::now());
    EXPECT_EQ(answer.response_data(), "d");
    EXPECT_GE(answer.request_received_at(), before) << delay;
    EXPECT_LE(answer.request_received_at() + delay, after) << delay;
  }
}

TEST_F(Program, StreamControlForIdsWithoutStreams) {
  auto acked = Acknowledge(*stub_, 5, 3, true);
  EXPECT_FALSE(acked.has_s2c_total_messages());
  EXPECT_EQ(acked.client_stream_acknowledged_up_to(), 0u);

  auto status = CloseClientStream(*stub_, 6, 5, 0);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "No client stream state for request 5");
}

}  // namespace
