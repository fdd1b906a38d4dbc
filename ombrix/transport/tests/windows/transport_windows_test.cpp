// The Windows forms of the transport on real system objects: the standard streams over anonymous
// pipes, the transport exchange on them, the refused listeners, the own-user check of loopback peers.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <string>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/transport/connection_manager.h"
#include "ombrix/transport/loopback_owner.h"
#include "ombrix/transport/stdio_transport.h"
#include "ombrix/windows/platform.h"

namespace {

namespace asio = boost::asio;
using ombrix::lifecycle::AgentRuntime;
using namespace ombrix::transport;
using ombrix::logging::CategoryLevel;
using ombrix::logging::testing::CapturedLog;

// An anonymous pipe as two C descriptors, each closed once.
struct DescriptorPipe {
  // -1 means there is no descriptor: the pipe was not created or this end is already closed. Tests
  // check for it before they use an end.
  int read_end = -1, write_end = -1;
  DescriptorPipe() {
    HANDLE reading = nullptr, writing = nullptr;
    if (!::CreatePipe(&reading, &writing, nullptr, 0)) return;
    // The descriptor takes over the handle, so _close also closes the handle and CloseHandle must
    // not be called on it. Binary mode keeps the runtime from translating line ends, which would
    // change the bytes compared in the tests.
    read_end = ::_open_osfhandle(reinterpret_cast<intptr_t>(reading), _O_BINARY);
    write_end = ::_open_osfhandle(reinterpret_cast<intptr_t>(writing), _O_BINARY);
  }
  ~DescriptorPipe() {
    CloseRead();
    CloseWrite();
  }
  // Setting the field to -1 makes a second call do nothing, so a test may close an end early and
  // leave the rest to the destructor.
  void CloseRead() {
    if (read_end >= 0) ::_close(read_end);
    read_end = -1;
  }
  void CloseWrite() {
    if (write_end >= 0) ::_close(write_end);
    write_end = -1;
  }
  // A short write counts as a failure, as does the -1 that _write returns on error.
  bool Write(const std::string& bytes) const {
    return ::_write(write_end, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Waits until the pipe has data or its last writer is gone, then returns what one _read gave:
  // possibly fewer bytes than count, and an empty string at the end of input or on error.
  std::string Read(std::size_t count) const {
    std::string bytes(count, '\0');
    const int n = ::_read(read_end, bytes.data(), static_cast<unsigned>(count));
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
  }
};

TEST(StdioTransportWindows, CarriesBothDirectionsAndTheEndOfInputShutsTheAgentDown) {
  AgentRuntime runtime(2);
  DescriptorPipe input, output;
  ASSERT_GE(input.read_end, 0);
  ASSERT_GE(output.write_end, 0);
  auto shutdown = ShutdownSignal::Create();
  auto connection = MakeStdioConnection(runtime.workers(), shutdown, input.read_end, output.write_end);
  // The connection holds handles of its own: the descriptors it was made from may go.
  input.CloseRead();
  output.CloseWrite();

  ASSERT_TRUE(input.Write("hello"));
  std::array<char, 16> buffer{};
  // The coroutine writes into the local buffer, so get() has to return before the buffer is read
  // or goes out of scope.
  auto read = asio::co_spawn(runtime.workers(), connection->ReadSome(asio::buffer(buffer)), asio::use_future);
  const std::size_t n = read.get();
  EXPECT_EQ(std::string(buffer.data(), n), "hello");
  EXPECT_TRUE(shutdown.IsRunning());

  const std::string reply = "world";
  auto written = asio::co_spawn(runtime.workers(), connection->WriteSome(asio::buffer(reply)), asio::use_future);
  EXPECT_EQ(written.get(), reply.size());
  EXPECT_EQ(output.Read(reply.size()), reply);

  // This was the last writing end of the input pipe. The next read therefore finds the end of
  // input and returns 0 bytes, and that is what starts the shutdown; the earlier read with data
  // left the signal running.
  input.CloseWrite();
  auto end = asio::co_spawn(runtime.workers(), connection->ReadSome(asio::buffer(buffer)), asio::use_future);
  EXPECT_EQ(end.get(), 0u);
  EXPECT_FALSE(shutdown.IsRunning());
}

// The server's shutdown of the offered connection starts the agent's shutdown, logs its outcome and
// lets the stream offer the same standard streams again.
TEST(StdioTransportWindows, AConnectionShutDownIsOfferedAgain) {
  // The line checked at the end of the test is logged at debug level, so the capture has to
  // include that level.
  CapturedLog log(CategoryLevel::Debug);
  AgentRuntime runtime(2);
  DescriptorPipe input, output;
  ASSERT_GE(output.write_end, 0);
  auto shutdown = ShutdownSignal::Create();
  SingleShotSource source(MakeStdioConnection(runtime.workers(), shutdown, input.read_end, output.write_end));
  auto first = asio::co_spawn(runtime.workers(), source.Next(), asio::use_future).get();
  ASSERT_NE(first, nullptr);
  // Started while the first connection is still held. It can complete only after ShutdownWrite
  // below, so calling get() on it before that step would block the test.
  auto second = asio::co_spawn(runtime.workers(), source.Next(), asio::use_future);
  asio::co_spawn(runtime.workers(), first->ShutdownWrite(), asio::use_future).get();
  auto again = second.get();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(shutdown.IsRunning());
  EXPECT_EQ(log.LinesWith({"DEBUG ombrix::grpc_service_util", "Shut down with Ready(())"}).size(), 1u) << log.Text();
  const std::string bytes = "x";
  // The second offer has to be usable and not merely non-null: its byte must arrive in the same
  // output pipe.
  EXPECT_EQ(asio::co_spawn(runtime.workers(), again->WriteSome(asio::buffer(bytes)), asio::use_future).get(), 1u);
  EXPECT_EQ(output.Read(1), "x");
}

TEST(StdioTransportWindows, AWriteWhoseReaderIsGoneFailsAsASystemError) {
  AgentRuntime runtime(2);
  DescriptorPipe output;
  // Both of the connection's handles are on the writing end, so no reader of the pipe remains.
  auto connection = MakeStdioConnection(runtime.workers(), ShutdownSignal::Create(), output.write_end, output.write_end);
  // The only reading handle goes away before the write is started; with a reader left, the single
  // byte would fit in the pipe's buffer and the write would succeed.
  output.CloseRead();
  output.CloseWrite();
  const std::string bytes = "x";
  auto written = asio::co_spawn(runtime.workers(), connection->WriteSome(asio::buffer(bytes)), asio::use_future);
  // use_future stores the exception that ends the coroutine, and get() throws it again here.
  EXPECT_THROW(written.get(), boost::system::system_error);
}

TEST(StdioTransportWindows, TheExchangeOffersTheTransportsAndReadsOneChoice) {
  struct Case {
    std::string sent;
    std::string answer;  // the name, or the error's text
  };
  // The choice is one raw byte counting from 0, so 2 picks tcp and 7 lies outside the offer. The
  // zero byte is built with a count because the literal "\0" would convert to an empty string,
  // which is the separate case of no choice at all.
  const Case cases[] = {{std::string(1, '\2') + "rest", "tcp"},
                        {std::string(1, '\0'), "stdio"},
                        {std::string(1, '\7'), "Out of bounds: 7"},
                        {"", "Protocol choice not received: read 0 bytes from stdin (EOF or closed pipe)"}};
  for (const auto& c : cases) {
    DescriptorPipe input, output;
    ASSERT_TRUE(c.sent.empty() || input.Write(c.sent));
    // Bytes already written stay readable after the close. In the empty case the close is what
    // lets the exchange see the end of input; with the writer open it would wait for a byte.
    input.CloseWrite();
    const auto choice = RunProtocolExchange(input.read_end, output.write_end);
    if (const auto* name = std::get_if<std::string>(&choice)) {
      EXPECT_EQ(*name, c.answer);
    } else {
      EXPECT_EQ(std::get<ExchangeError>(choice).text, c.answer);
    }
    // The offer is expected in every case, including those where the choice is missing or out of
    // range.
    EXPECT_EQ(output.Read(kTransportOffer.size()), kTransportOffer);
    // Exactly one byte is taken: the rest stays for the chosen transport.
    if (c.sent.size() > 1) {
      EXPECT_EQ(input.Read(16), c.sent.substr(1));
    }
  }
}

TEST(TransportWindows, UnixAndVirtualSocketListenersAreRefusedAtOnce) {
  EXPECT_TRUE(platform::kVirtualSocketsRefused);
  AgentRuntime runtime(1);
  auto shutdown = ShutdownSignal::Create();
  ConnectionManager manager(runtime.workers(), shutdown);
  try {
    manager.InitializeUnixSockets();
    ADD_FAILURE() << "unix sockets were set up";
  } catch (const std::system_error& error) {
    // The whole text must match. The usual what() of a std::system_error appends the message of
    // its code, so throwing the plain type with this text would fail here.
    EXPECT_STREQ(error.what(), "unix sockets are not supported on Windows");
    EXPECT_EQ(error.code(), std::errc::operation_not_supported);
  }
  try {
    manager.InitializeVirtualSockets();
    ADD_FAILURE() << "virtual sockets were set up";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "Virtual sockets are not supported on this platform");
  }
  shutdown.MarkShuttingDown();
}

TEST(TransportWindows, ALoopbackPeerOfThisProcessIsServed) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client then takes from local_endpoint().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  // The listening socket's backlog completes the connection before accept() is called, so both
  // ends can be set up on one thread without running the io_context.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();

  // The ends are seen from the accepted socket: the peer is the client socket, the local end is
  // the acceptor's side. Swapping them would describe the other half of the connection.
  ombrix::windows::platform::TcpEnds ends;
  const auto peer = accepted.remote_endpoint(), us = accepted.local_endpoint();
  const auto peer_bytes = peer.address().to_v4().to_bytes(), our_bytes = us.address().to_v4().to_bytes();
  std::copy(peer_bytes.begin(), peer_bytes.end(), ends.peer_address.begin());
  std::copy(our_bytes.begin(), our_bytes.end(), ends.our_address.begin());
  ends.peer_port = peer.port();
  ends.our_port = us.port();
  // The platform check is asked directly first. If it cannot confirm the owner, the test is
  // skipped and does not fail; AcceptsPeer is tested only where that answer is yes.
  if (!ombrix::windows::platform::LoopbackPeerIsOwnUser(ends))
    GTEST_SKIP() << "the TCP table names no owning process of this connection (Wine)";
  EXPECT_TRUE(AcceptsPeer(accepted));
}

}  // namespace
