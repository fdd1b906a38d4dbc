// The spans of the single-transport driver: the protocol exchange with its recorded result, and the
// vsock transport running inside its span across suspensions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <future>

#include "agent_process.h"
#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/serve_transport.h"
#include "ombrix/transport/stdio_transport.h"
#include "runtime_fixture.h"

namespace {

namespace asio = boost::asio;
namespace lg = ombrix::logging;
using lg::CategoryLevel;
using lg::testing::CapturedLog;
using namespace ombrix::transport;
using namespace std::chrono_literals;

constexpr std::string_view kExchangeSpan = "ombrix::-conn_mgr::run_protocol_exchange";

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(ProtocolExchangeSpan, RecordsTheResultInsideTheSpanWhenTraceIsOn) {
  struct Case {
    std::string client_sends;
    std::string recorded;
  };
  const Case cases[] = {
      {"\x02", R"x(return=Ok("tcp"))x"},
      {std::string(1, '\0'), R"x(return=Ok("stdio"))x"},
      {"", R"x(return=Err("Protocol choice not received: read 0 bytes from stdin (EOF or closed pipe)"))x"},
      {"\x03", R"x(return=Err("Out of bounds: 3"))x"},
  };
  for (const auto& c : cases) {
    CapturedLog log(CategoryLevel::Trace);
    Pipe in, out;
    testing_support::WriteAllTo(in.fds[1], c.client_sends);
    in.CloseWrite();
    RunProtocolExchange(in.fds[0], out.fds[1]);
    out.CloseWrite();
    EXPECT_EQ(testing_support::ReadExactly(out.fds[0], 64, 1s), "stdio,vsock,tcp|");
    auto recorded = log.LinesWith({"TRACE ombrix::grpc_stdio_server", kExchangeSpan, c.recorded});
    EXPECT_EQ(recorded.size(), 1u) << log.Text();
    if (c.recorded.find("Ok") != std::string::npos) {
      EXPECT_EQ(log.LinesWith({"INFO ", kExchangeSpan, "Ombrix will use protocol"}).size(), 1u) << log.Text();
    }
  }
}

TEST(ProtocolExchangeSpan, NoSpanWithoutTrace) {
  CapturedLog log;
  Pipe in, out;
  testing_support::WriteAllTo(in.fds[1], "\x01");
  auto choice = RunProtocolExchange(in.fds[0], out.fds[1]);
  EXPECT_EQ(std::get<std::string>(choice), "vsock");
  EXPECT_TRUE(log.Contains("Ombrix will use protocol vsock"));
  EXPECT_FALSE(log.Contains(kExchangeSpan)) << log.Text();
}

// The stream of incoming connections of the stdio transport traces every poll of it.
TEST(SingleShotSource, EachPollIsTraced) {
  CapturedLog log(CategoryLevel::Trace);
  testing_support::Runtime runtime;
  Pipe in, out;
  SingleShotSource source(MakeStdioConnection(runtime.executor(), ShutdownSignal::Create(), in.fds[0], out.fds[1]));
  auto first = runtime.Start(source.Next());
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_NE(first.get(), nullptr);
  const auto polls = log.LinesWith({"TRACE ombrix::grpc_service_util", "SingleShotStream::poll_next()"});
  EXPECT_EQ(polls.size(), 1u) << log.Text();
}

// The stream offers its connection, waits while the server holds it, and offers the same standard
// streams again once the server has shut that offer down. Run on one thread: after poll() every
// ready step has run, so a poll that has not completed is waiting.
TEST(SingleShotSource, OffersTheConnectionAgainOnlyAfterItsShutdown) {
  CapturedLog log(CategoryLevel::Debug);
  asio::io_context io;
  auto busy = asio::make_work_guard(io);  // a poll() that finds nothing to do leaves it running
  Pipe in, out;
  auto shutdown = ShutdownSignal::Create();
  SingleShotSource source(MakeStdioConnection(io.get_executor(), shutdown, in.fds[0], out.fds[1]));
  auto poll = [&](std::optional<ByteStreamPtr>& into, asio::cancellation_signal* cancel = nullptr) {
    auto done = [&into](std::exception_ptr failure, ByteStreamPtr offered) {
      if (!failure) into = std::move(offered);
    };
    if (cancel != nullptr)
      asio::co_spawn(io, source.Next(), asio::bind_cancellation_slot(cancel->slot(), done));
    else
      asio::co_spawn(io, source.Next(), done);
    io.poll();
  };

  std::optional<ByteStreamPtr> first, second, third;
  poll(first);
  ASSERT_TRUE(first && *first);
  poll(second);
  EXPECT_FALSE(second) << "offered while the server still holds the connection";

  asio::co_spawn(io, (*first)->ShutdownWrite(), asio::detached);
  io.poll();
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE(shutdown.IsRunning());
  EXPECT_EQ(log.LinesWith({"DEBUG ombrix::grpc_service_util", "Shut down with Ready(())"}).size(), 1u) << log.Text();

  // The new offer writes to the same standard output.
  asio::co_spawn(io, WriteAll(**second, asio::buffer(std::string_view("x"))), asio::detached);
  io.poll();
  EXPECT_EQ(testing_support::ReadExactly(out.fds[0], 1), "x");

  // The next poll waits again, until it is cancelled.
  asio::cancellation_signal cancel;
  poll(third, &cancel);
  EXPECT_FALSE(third);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_FALSE(third);
}

// The driver picks vsock through the exchange. The client stops reading standard output after the
// offer, so reporting the port fails (or, without vsock, binding does): either event is inside the
// span of the vsock transport, which then waits for a special channel until it is cancelled.
TEST(VsockTransportSpan, EventsOfTheTransportAreInsideItsSpan) {
  std::signal(SIGPIPE, SIG_IGN);
  CapturedLog log(CategoryLevel::Trace);
  testing_support::Runtime runtime;
  Pipe in, out;
  ServeOptions options;
  options.in = in.fds[0];
  options.out = out.fds[1];
  auto shutdown = ShutdownSignal::Create();
  ombrix::service::OmbrixGrpcServer server;
  ServiceFactory make_service = [&server](const ServingContext&) { return server.AsCallHandler(); };

  // The transport and its cancellation on one strand: a cancellation signal is emitted where the
  // operation it cancels runs.
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  auto strand = asio::make_strand(runtime.executor());
  asio::post(strand, [&] {
    asio::co_spawn(strand, ServeTransport(options, make_service, shutdown),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, ServeOutcome) { ended.set_value(); }));
  });
  EXPECT_EQ(testing_support::ReadExactly(out.fds[0], 16), "stdio,vsock,tcp|");
  out.CloseRead();
  testing_support::WriteAllTo(in.fds[1], "\x01");

  auto in_span = [&] {
    return log.LinesWith({"ERROR ombrix::grpc_vsock_server", "ombrix::-conn_mgr::serve_grpc_vsock"});
  };
  ASSERT_TRUE(log.Await({"ERROR ombrix::grpc_vsock_server", "ombrix::-conn_mgr::serve_grpc_vsock"})) << log.Text();
  ASSERT_EQ(in_span().size(), 1u) << log.Text();
  const std::string line = in_span().front();
  EXPECT_TRUE(line.find("Cannot send port of virtual socket: Os { code: 32, kind: BrokenPipe") != std::string::npos ||
              line.find("Error during creation of a virtual socket listener") != std::string::npos)
      << line;

  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
