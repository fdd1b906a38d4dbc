// The traced connection over the standard-streams connection of a socket pair: every call forwarded
// unchanged, described in trace events of the connection-manager category only when they are on.

#include <gtest/gtest.h>

#include <optional>
#include <sys/socket.h>

#include <mutex>

#include "agent_process.h"
#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/transport/stdio_transport.h"
#include "ombrix/transport/traced_stream.h"
#include "runtime_fixture.h"

namespace {

namespace asio = boost::asio;
namespace lg = ombrix::logging;
using namespace ombrix::transport;
using namespace std::chrono_literals;

// The parameter says whether trace events are switched on. pair_[1] is the agent's end and serves
// as both input and output of the connection, since a stream socket carries both directions; the
// test plays the client on pair_[0].
class Traced : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam())
      log_.emplace(lg::CategoryLevel::Trace, lg::CategoryLevel::Trace);
    else
      log_.emplace();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
  }
  void TearDown() override {
    log_.reset();
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  // The events of the connection-manager target, each as "message fields".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // The spaces on both sides keep a longer target that merely contains this name from matching.
    // What follows the match is the message and its fields.
    const std::string target = " ombrix::-conn_mgr ";
    for (auto line : log_->Lines()) {
      auto at = line.find(target);
      if (at == std::string::npos) continue;
      line = line.substr(at + target.size());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }

  testing_support::Runtime runtime_;
  std::optional<lg::testing::CapturedLog> log_;
  int pair_[2] = {-1, -1};
};

TEST_P(Traced, ForwardsEveryCallAndTracesItOnlyWhenTraceIsOn) {
  auto shutdown = ShutdownSignal::Create();
  auto stream = std::make_shared<TracedStream>(MakeStdioConnection(runtime_.executor(), shutdown, pair_[1], pair_[1]));
  EXPECT_EQ(stream->DebugName(), "Stdio");
  // The five bytes are queued before the read starts and fit the 16-byte buffer, so one ReadSome
  // is expected to return the whole word.
  testing_support::WriteAllTo(pair_[0], "hello");
  // The stream is a parameter and not a capture: the lambda object dies at the end of this
  // statement, while a parameter is copied into the coroutine frame and lives as long as the
  // coroutine.
  auto read = runtime_.Start([](std::shared_ptr<TracedStream> traced) -> asio::awaitable<std::string> {
    char buffer[16];
    std::size_t n = co_await traced->ReadSome(asio::buffer(buffer));
    co_return std::string(buffer, n);
  }(stream));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), "hello");
  auto rest = runtime_.Start([](std::shared_ptr<TracedStream> traced) -> asio::awaitable<std::size_t> {
    // An empty write must still give an event of its own, with bytes_written=0. It adds nothing to
    // the sum, so 0 + 2 gives the 2 checked below.
    std::size_t empty = co_await traced->WriteSome(asio::buffer("", 0));
    std::size_t n = co_await traced->WriteSome(asio::buffer("ok", 2));
    co_await traced->Flush();
    co_await traced->ShutdownWrite();
    co_return empty + n;
  }(stream));
  ASSERT_EQ(rest.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rest.get(), 2u);
  EXPECT_EQ(testing_support::ReadExactly(pair_[0], 2), "ok");
  EXPECT_FALSE(shutdown.IsRunning());  // the shutdown reached the standard-streams connection

  auto events = Events();
  if (!GetParam()) {
    EXPECT_TRUE(events.empty());
    return;
  }
  // One read, two writes, a flush and a shutdown make five; DebugName leaves no event. The check
  // is fatal because the lines below index the vector.
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(log_->Lines());
  EXPECT_EQ(events[0], "poll_read returned ready ok stream=Stdio data=\"hello\"");
  EXPECT_EQ(events[1], "poll_write returned ready ok stream=Stdio bytes_written=0 data=\"\"");
  EXPECT_EQ(events[2], "poll_write returned ready ok stream=Stdio bytes_written=2 data=\"ok\"");
  EXPECT_EQ(events[3], "poll_flush stream=Stdio result=Ready(Ok(()))");
  EXPECT_EQ(events[4], "poll_shutdown stream=Stdio result=Ready(Ok(()))");
}

INSTANTIATE_TEST_SUITE_P(TraceLevel, Traced, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("TraceOn") : std::string("TraceOff");
});

}  // namespace
