// TCP forwarding in the `ombrix` program over loopback, with a gRPC C++ client: ForwardLocalPort to a
// loopback echo server (many concurrent connections, half-close, failures to connect) and
// ForwardRemotePort on 127.0.0.1:0; the classification of forwarding failures as a table.

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>

#include "ombrix/service/tunnels/forwarding_error.h"
#include "ombrix/service/tunnels/remote_forwarding.h"
#include "session_calls.h"
#include "tcp_peers.h"

namespace {

using namespace testing_support;
using Stub = ombrix_grpc::OmbrixGrpc::Stub;
using ombrix::service::tunnels::ForwardingErrorKind;
using LocalStream = grpc::ClientReaderWriter<ombrix_grpc::ClientRequest, ombrix_grpc::ClientResponse>;
using RemoteStream = grpc::ClientReaderWriter<ombrix_grpc::ServerRequest, ombrix_grpc::ServerResponse>;
using Result = ombrix_grpc::ConnectionEstablishmentResult;

TEST(ForwardingErrors, ErrorNumbersAndTheirCases) {
  namespace tunnels = ombrix::service::tunnels;
  struct Case {
    int error_number;
    ForwardingErrorKind kind;
    Result::ConnResultCase wire;
  } cases[] = {
      {EPERM, ForwardingErrorKind::kPermissionDenied, Result::kPermissionDenied},
      {EACCES, ForwardingErrorKind::kPermissionDenied, Result::kPermissionDenied},
      {EMFILE, ForwardingErrorKind::kNoAvailableDescriptors, Result::kNoAvailableDescriptors},
      {ENOMEM, ForwardingErrorKind::kNotEnoughMemory, Result::kNotEnoughMemory},
      {ENOBUFS, ForwardingErrorKind::kNotEnoughMemory, Result::kNotEnoughMemory},
      {EADDRNOTAVAIL, ForwardingErrorKind::kUnresolvableAddress, Result::kUnresolvableAddress},
      {ECONNREFUSED, ForwardingErrorKind::kConnectionRefused, Result::kConnectionRefused},
      {EADDRINUSE, ForwardingErrorKind::kAddressAlreadyInUse, Result::kAddressAlreadyInUse},
      {EAFNOSUPPORT, ForwardingErrorKind::kUnsupportedAddressFamily, Result::kUnsupportedAddressFamily},
      {ENETDOWN, ForwardingErrorKind::kNetworkDown, Result::kNetworkDown},
      {ETIMEDOUT, ForwardingErrorKind::kConnectionTimeout, Result::kConnectionTimeout},
      // Unreachable hosts and networks are not UnreachableHost: their text goes as Other.
      {EHOSTUNREACH, ForwardingErrorKind::kOther, Result::kOther},
      {ENETUNREACH, ForwardingErrorKind::kOther, Result::kOther},
      {ECONNRESET, ForwardingErrorKind::kOther, Result::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    auto error = tunnels::ForwardingErrorOfErrno(c.error_number);
    EXPECT_EQ(error.kind, c.kind);
    Result wire;
    ASSERT_TRUE(wire.ParseFromString(ombrix::protocol::Encode(tunnels::ConnectionResultOf(error))));
    EXPECT_EQ(wire.conn_result_case(), c.wire);
    if (c.kind == ForwardingErrorKind::kOther) {
      EXPECT_EQ(wire.other(), std::string(std::strerror(c.error_number)) + " (os error " +
                                  std::to_string(c.error_number) + ")");
    }
  }
  // An error without an error number keeps its own text.
  auto resolver = tunnels::ForwardingErrorOf(boost::asio::error::host_not_found);
  EXPECT_EQ(resolver.kind, ForwardingErrorKind::kOther);
  EXPECT_FALSE(resolver.text.empty());
  // Asio's end of file has the number 2 in its own category: it is not ENOENT.
  EXPECT_EQ(tunnels::ForwardingErrorOf(boost::asio::error::eof).text, "End of file");
  // An error number reaches the table whichever category carries it.
  const boost::system::error_code carriers[] = {
      boost::asio::error::timed_out,
      std::make_error_code(std::errc::timed_out),
      boost::system::error_code(ETIMEDOUT, boost::system::generic_category()),
      std::error_code(ETIMEDOUT, std::system_category()),
  };
  for (const auto& carrier : carriers) {
    SCOPED_TRACE(carrier.category().name());
    EXPECT_EQ(tunnels::ForwardingErrorOf(carrier).kind, ForwardingErrorKind::kConnectionTimeout);
    EXPECT_EQ(tunnels::ErrorText(carrier), "Connection timed out (os error 110)");
  }
}

TEST(ForwardingTexts, LabeledConnectionRequests) {
  namespace tunnels = ombrix::service::tunnels;
  using ombrix::protocol::TcpExchangeError;
  TcpExchangeError reset, other;
  reset.tcp_xchg_error = TcpExchangeError::ConnectionReset{};
  other.tcp_xchg_error = TcpExchangeError::Other{"broken \"pipe\""};
  struct Case {
    tunnels::LabeledRequest request;
    std::string text;
  } cases[] = {
      {{7, tunnels::NewConnection{}}, "LabeledConnectionRequest { connection_id: 7, request: InitiateNewConnection }"},
      {{1, tunnels::TunnelOutput(ombrix::protocol::Bytes{'h', 'i', '\n', 0xff})},
       "LabeledConnectionRequest { connection_id: 1, request: ReadData(Data(\"hi\\n\\xff\")) }"},
      {{2, tunnels::TunnelOutput(tunnels::OutputStop{})}, "LabeledConnectionRequest { connection_id: 2, request: ReadData(Stop) }"},
      {{3, tunnels::TunnelOutput(reset)},
       "LabeledConnectionRequest { connection_id: 3, request: ReadData(Error(ConnectionReset)) }"},
      {{4, tunnels::TunnelOutput(other)},
       "LabeledConnectionRequest { connection_id: 4, request: ReadData(Error(Other(\"broken \\\"pipe\\\"\"))) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnels::RequestText(c.request), c.text);
}

TEST(ForwardingErrors, ReportedAddresses) {
  namespace tunnels = ombrix::service::tunnels;
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  ombrix_grpc::ResolvedAddress v4, v6;
  ASSERT_TRUE(v4.ParseFromString(ombrix::protocol::Encode(tunnels::ResolvedAddressOf(tcp::endpoint(make_address("127.0.0.1"), 80)))));
  EXPECT_EQ(v4.v4().address(), 2130706433u);
  EXPECT_EQ(v4.port(), 80);
  ASSERT_TRUE(v6.ParseFromString(ombrix::protocol::Encode(
      tunnels::ResolvedAddressOf(tcp::endpoint(make_address("102:304:506:708:90a:b0c:d0e:f10"), 8080)))));
  EXPECT_EQ(v6.v6().high_bits(), 0x0102030405060708u);
  EXPECT_EQ(v6.v6().low_bits(), 0x090a0b0c0d0e0f10u);
  EXPECT_EQ(v6.port(), 8080);
}

class Forwarding : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<Stub> stub_ = StubTo(agent_.port());
  void TearDown() override {
    if (HasFailure()) std::cerr << agent_.Log();
  }
};

ombrix_grpc::RemoteAddress Target(const std::string& host, int port, int timeout_ms = 10000) {
  ombrix_grpc::RemoteAddress address;
  address.set_host(host);
  address.set_port(port);
  address.set_timeout_ms(timeout_ms);
  return address;
}

// One ForwardLocalPort call.
class LocalTunnel {
 public:
  LocalTunnel(Stub& stub, const ombrix_grpc::RemoteAddress& target) {
    Prepare(context_, std::nullopt);
    stream_ = stub.ForwardLocalPort(&context_);
    ombrix_grpc::ClientRequest initiate;
    *initiate.mutable_initiateconnection() = target;
    EXPECT_TRUE(stream_->Write(initiate));
    ombrix_grpc::ClientResponse first;
    EXPECT_TRUE(stream_->Read(&first));
    result_ = first.connectionresult();
  }
  const Result& result() const { return result_; }
  bool Send(const std::string& data) {
    ombrix_grpc::ClientRequest message;
    message.set_datachunk(data);
    return stream_->Write(message);
  }
  void CloseOutput() {
    ombrix_grpc::ClientRequest message;
    message.mutable_closeoutput();
    EXPECT_TRUE(stream_->Write(message));
  }
  // Data until Stop (true) or the stream's end without it (false).
  bool ReadUntilStop(std::string& data, std::size_t* largest_chunk = nullptr) {
    ombrix_grpc::ClientResponse message;
    while (stream_->Read(&message)) {
      if (message.has_stop()) return true;
      if (largest_chunk) *largest_chunk = std::max(*largest_chunk, message.datachunk().size());
      data += message.datachunk();
    }
    return false;
  }
  grpc::Status Finish() {
    stream_->WritesDone();
    ombrix_grpc::ClientResponse rest;
    while (stream_->Read(&rest)) {
    }
    return stream_->Finish();
  }
  LocalStream& stream() { return *stream_; }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<LocalStream> stream_;
  Result result_;
};

std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return bytes;
}

TEST_F(Forwarding, LocalPortToAnEchoServerWithManyConcurrentConnections) {
  EchoServer echo;
  constexpr int kConnections = 100;
  constexpr std::size_t kEachWay = 16 * 1024 * 1024 / kConnections + 1;  // 16 MiB each way in all
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  std::atomic<std::size_t> largest{0};
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      LocalTunnel tunnel(*stub_, Target("127.0.0.1", echo.port()));
      ASSERT_TRUE(tunnel.result().has_forwardingsuccessful());
      const std::string sent = Pattern(kEachWay, i);
      std::thread writer([&] {
        for (std::size_t at = 0; at < sent.size(); at += 50000) tunnel.Send(sent.substr(at, 50000));
        tunnel.CloseOutput();  // the echo server sees the end and closes: Stop comes back
      });
      std::string received;
      std::size_t chunk = 0;
      const bool stopped = tunnel.ReadUntilStop(received, &chunk);
      writer.join();
      EXPECT_TRUE(stopped);
      if (received == sent) ++intact;
      std::size_t seen = largest;
      while (chunk > seen && !largest.compare_exchange_weak(seen, chunk)) {
      }
      EXPECT_TRUE(tunnel.Finish().ok());
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(intact, kConnections);
  EXPECT_LE(largest, 4096u);
}

TEST_F(Forwarding, LocalPortReportsTheAgentSideOfTheConnection) {
  EchoServer echo;
  LocalTunnel tunnel(*stub_, Target("localhost", echo.port() + 65536));  // only the low 16 bits count
  ASSERT_TRUE(tunnel.result().has_forwardingsuccessful());
  const auto& local = tunnel.result().forwardingsuccessful();
  EXPECT_EQ(local.v4().address(), 2130706433u);
  // The echo server accepted a peer on exactly that port.
  std::string echoed;
  ASSERT_TRUE(tunnel.Send("ping"));
  tunnel.CloseOutput();
  EXPECT_TRUE(tunnel.ReadUntilStop(echoed));
  EXPECT_EQ(echoed, "ping");
  EXPECT_TRUE(echo.SawPeerPort(local.port()));
  EXPECT_TRUE(tunnel.Finish().ok());
}

TEST_F(Forwarding, LocalPortTargetsThatCannotBeReached) {
  int closed = ListenLoopback();
  const int refused_port = PortOf(closed);
  ::close(closed);
  struct Case {
    std::string name;
    ombrix_grpc::RemoteAddress target;
    Result::ConnResultCase expected;
  } cases[] = {
      {"nothing listens", Target("127.0.0.1", refused_port), Result::kConnectionRefused},
      {"IPv6 literal in brackets, nothing listens", Target("[::1]", refused_port), Result::kConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTunnel tunnel(*stub_, c.target);
    EXPECT_EQ(tunnel.result().conn_result_case(), c.expected);
    // The one answer ends the stream, and the call itself succeeds.
    ombrix_grpc::ClientResponse more;
    EXPECT_FALSE(tunnel.stream().Read(&more));
    EXPECT_TRUE(tunnel.stream().Finish().ok());
  }
}

// A listener whose accept queue is full drops new handshakes, so the agent's connect runs into the
// request's time-out.
TEST_F(Forwarding, LocalPortConnectTimeOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int port = PortOf(listener);
  int filler = ConnectLoopback(port);
  ASSERT_GE(filler, 0);
  // For a listener the kernel reports its accept queue's length as tcpi_unacked.
  for (;;) {
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    if (info.tcpi_unacked >= 1) break;
    std::this_thread::yield();
  }
  LocalTunnel tunnel(*stub_, Target("127.0.0.1", port, 200));
  EXPECT_EQ(tunnel.result().conn_result_case(), Result::kConnectionTimeout) << tunnel.result().other();
  ombrix_grpc::ClientResponse more;
  EXPECT_FALSE(tunnel.stream().Read(&more));
  EXPECT_TRUE(tunnel.stream().Finish().ok());
  ::close(filler);
  ::close(listener);
}

TEST_F(Forwarding, LocalPortRefusesAWrongFirstMessage) {
  struct Case {
    std::optional<ombrix_grpc::ClientRequest> first;
    std::string message;
  } cases[3];
  cases[0].message = "Could not receive initial data";
  cases[1].first.emplace().set_datachunk(std::string("\x01\x02", 2));
  cases[1].message = "Incorrect initial data: Some(DataChunk([1, 2]))";
  cases[2].first.emplace().mutable_stop();
  cases[2].message = "Incorrect initial data: Some(Stop(()))";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    auto stream = stub_->ForwardLocalPort(&context);
    if (c.first) {
      ASSERT_TRUE(stream->Write(*c.first));
    }
    stream->WritesDone();
    ombrix_grpc::ClientResponse response;
    EXPECT_FALSE(stream->Read(&response));
    auto status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// One ForwardRemotePort call.
class RemoteForwarding {
 public:
  RemoteForwarding(Stub& stub, const ombrix_grpc::RemoteAddress& listen_at) {
    Prepare(context_, std::nullopt);
    stream_ = stub.ForwardRemotePort(&context_);
    ombrix_grpc::ServerRequest init;
    *init.mutable_initremoteserver() = listen_at;
    EXPECT_TRUE(stream_->Write(init));
    ombrix_grpc::ServerResponse first;
    EXPECT_TRUE(stream_->Read(&first));
    result_ = first.initremoteserverresult();
  }
  const Result& result() const { return result_; }
  // The next labelled request of the agent; none at the stream's end.
  std::optional<ombrix_grpc::LabeledClientRequest> Next() {
    ombrix_grpc::ServerResponse message;
    if (!stream_->Read(&message)) return std::nullopt;
    return message.clientrequest();
  }
  void Reply(std::uint32_t id, const std::string& data) {
    ombrix_grpc::ServerRequest message;
    message.mutable_clientresponse()->set_connection_id(id);
    message.mutable_clientresponse()->mutable_response()->set_datachunk(data);
    EXPECT_TRUE(stream_->Write(message));
  }
  void Close(std::uint32_t id) {
    ombrix_grpc::ServerRequest message;
    message.mutable_clientresponse()->set_connection_id(id);
    message.mutable_clientresponse()->mutable_response()->mutable_stop();
    EXPECT_TRUE(stream_->Write(message));
  }
  void CloseServer() {
    ombrix_grpc::ServerRequest message;
    message.mutable_closeremoteserver();
    EXPECT_TRUE(stream_->Write(message));
    stream_->WritesDone();
  }
  RemoteStream& stream() { return *stream_; }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<RemoteStream> stream_;
  Result result_;
};

int ConnectTo(int port) {
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST_F(Forwarding, RemotePortOnAnEphemeralLoopbackPort) {
  RemoteForwarding forwarding(*stub_, Target("127.0.0.1", 0));
  ASSERT_TRUE(forwarding.result().has_forwardingsuccessful());
  const int port = forwarding.result().forwardingsuccessful().port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(forwarding.result().forwardingsuccessful().v4().address(), 2130706433u);

  // Two connections, announced as 0 and 1; their traffic stays apart by number.
  int first = ConnectTo(port);
  auto announced = forwarding.Next();
  ASSERT_TRUE(announced && announced->request().has_initiateconnection());
  EXPECT_EQ(announced->connection_id(), 0u);
  int second = ConnectTo(port);
  announced = forwarding.Next();
  ASSERT_TRUE(announced && announced->request().has_initiateconnection());
  EXPECT_EQ(announced->connection_id(), 1u);

  ASSERT_TRUE(SendAll(second, "from second"));
  std::string data;
  while (data.size() < 11) {
    auto next = forwarding.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->connection_id(), 1u);
    data += next->request().datachunk();
  }
  EXPECT_EQ(data, "from second");

  // The client's data reaches its peer; the client's Stop shuts the peer's input.
  forwarding.Reply(0, "to first");
  forwarding.Close(0);
  EXPECT_EQ(ReceiveAll(first), "to first");
  // Data for a connection that was closed or never announced is dropped; the call goes on.
  forwarding.Reply(0, "late");
  forwarding.Reply(7, "unknown");

  // A peer that closes comes back as Stop for its number.
  ::shutdown(second, SHUT_WR);
  auto stop = forwarding.Next();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->connection_id(), 1u);
  EXPECT_TRUE(stop->request().has_stop());
  ::close(first);
  ::close(second);

  // CloseRemoteServer stops the listener: the stream ends once the connections are done, and the
  // port no longer accepts.
  forwarding.CloseServer();
  while (auto rest = forwarding.Next()) {
  }
  EXPECT_TRUE(forwarding.stream().Finish().ok());
  EXPECT_LT(ConnectLoopback(port), 0);
}

TEST_F(Forwarding, RemotePortRefusals) {
  int taken = ListenLoopback();
  const int taken_port = PortOf(taken);
  struct Case {
    std::string name;
    ombrix_grpc::RemoteAddress at;
    Result::ConnResultCase expected;
  } cases[] = {
      {"a port in use", Target("127.0.0.1", taken_port), Result::kAddressAlreadyInUse},
      {"an address of no interface here", Target("192.0.2.1", 0), Result::kUnresolvableAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteForwarding forwarding(*stub_, c.at);
    EXPECT_EQ(forwarding.result().conn_result_case(), c.expected);
    EXPECT_FALSE(forwarding.Next());
    EXPECT_TRUE(forwarding.stream().Finish().ok());
  }
  ::close(taken);
}

// The address the client names is bound as it is, every interface included.
TEST_F(Forwarding, RemotePortOnEveryInterface) {
  RemoteForwarding forwarding(*stub_, Target("0.0.0.0", 0));
  ASSERT_TRUE(forwarding.result().has_forwardingsuccessful()) << forwarding.result().ShortDebugString();
  EXPECT_EQ(forwarding.result().forwardingsuccessful().v4().address(), 0u);
  const int port = forwarding.result().forwardingsuccessful().port();
  int peer = ConnectTo(port);
  auto announced = forwarding.Next();
  ASSERT_TRUE(announced && announced->request().has_initiateconnection());
  ::close(peer);
  forwarding.CloseServer();
  while (auto rest = forwarding.Next()) {
  }
  EXPECT_TRUE(forwarding.stream().Finish().ok());
}

// What the relays of a remote forwarding make of the client's messages, as their log shows it; the
// odd ones are passed over and the call goes on to its close.
TEST_F(Forwarding, RemotePortRelaysReportTheClientsMessages) {
  {
    ombrix_grpc::LogLevelRequest levels;
    levels.set_global(ombrix_grpc::Trace);
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    ombrix_grpc::Nothing nothing;
    ASSERT_TRUE(stub_->LogLevel(&context, levels, &nothing).ok());
  }
  RemoteForwarding forwarding(*stub_, Target("127.0.0.1", 0));
  ASSERT_TRUE(forwarding.result().has_forwardingsuccessful());
  auto send = [&](const ombrix_grpc::ServerRequest& message) { EXPECT_TRUE(forwarding.stream().Write(message)); };
  ombrix_grpc::ServerRequest no_response;
  no_response.mutable_clientresponse()->set_connection_id(3);
  send(no_response);
  ombrix_grpc::ServerRequest no_case;
  no_case.mutable_clientresponse()->set_connection_id(4);
  no_case.mutable_clientresponse()->mutable_response();
  send(no_case);
  ombrix_grpc::ServerRequest again;
  *again.mutable_initremoteserver() = Target("127.0.0.1", 0);
  send(again);
  forwarding.Reply(9, "abc");
  ombrix_grpc::ServerRequest error;
  error.mutable_clientresponse()->set_connection_id(5);
  error.mutable_clientresponse()->mutable_response()->mutable_err()->mutable_connectionreset();
  send(error);
  forwarding.CloseServer();
  while (forwarding.Next()) {
  }
  EXPECT_TRUE(forwarding.stream().Finish().ok());
  for (const char* line : {"Received a message from 3: None", "Bad message: None", "Bad message ClientResponse { msg: None }",
                           "Unexpected message in the middle of protocol exchange",
                           "Received a data chunk for 9: 3 bytes", "Received a TCP error for connection 5: ",
                           "Received a close remote server request", "Server receiving stopped"})
    EXPECT_TRUE(agent_.process().AwaitLog(line)) << line;
}

TEST_F(Forwarding, RemotePortRefusesAWrongFirstMessage) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  auto stream = stub_->ForwardRemotePort(&context);
  ombrix_grpc::ServerRequest close;
  close.mutable_closeremoteserver();
  ASSERT_TRUE(stream->Write(close));
  stream->WritesDone();
  ombrix_grpc::ServerResponse response;
  EXPECT_FALSE(stream->Read(&response));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Error during server initialization");
}

}  // namespace
