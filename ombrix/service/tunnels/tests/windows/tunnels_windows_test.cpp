// The forwarding methods of the Windows agent in process, over loopback TCP: the client's stream is a
// queue the test feeds, the peers are plain blocking sockets. Local forwarding to an echo server and to
// a closed port, remote forwarding on 127.0.0.1:0 with two connections, a taken port and the
// listener's end; the classification of Windows socket codes; the refusal of every local-socket listen.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kernel/base/native_text.h"
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/service/tunnels/forwarding_error.h"
#include "ombrix/service/tunnels/tunnel_handlers.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pr = ombrix::protocol;
namespace tunnels = ombrix::service::tunnels;
using boost::system::error_code;
using Kind = tunnels::ForwardingErrorKind;
using Result = pr::ConnectionEstablishmentResult;
using Tcp = asio::ip::tcp;
using ombrix::transport::MessageStream;
using ombrix::transport::StatusCode;

TEST(WindowsForwardingErrors, WindowsCodesAndTheirCases) {
  struct Case {
    int code;
    Kind kind;
  } cases[] = {
      {WSAEACCES, Kind::kPermissionDenied},          {ERROR_ACCESS_DENIED, Kind::kPermissionDenied},
      {WSAEMFILE, Kind::kNoAvailableDescriptors},    {WSAENOBUFS, Kind::kNotEnoughMemory},
      {ERROR_NOT_ENOUGH_MEMORY, Kind::kNotEnoughMemory}, {WSAEADDRNOTAVAIL, Kind::kUnresolvableAddress},
      {WSAECONNREFUSED, Kind::kConnectionRefused},   {ERROR_CONNECTION_REFUSED, Kind::kConnectionRefused},
      {WSAEADDRINUSE, Kind::kAddressAlreadyInUse},   {WSAEAFNOSUPPORT, Kind::kUnsupportedAddressFamily},
      {WSAENETDOWN, Kind::kNetworkDown},             {WSAETIMEDOUT, Kind::kConnectionTimeout},
      // Unreachable hosts and networks go as Other with their text, as on Linux.
      {WSAEHOSTUNREACH, Kind::kOther},               {WSAENETUNREACH, Kind::kOther},
      {WSAECONNRESET, Kind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const error_code error(c.code, boost::system::system_category());
    auto classified = tunnels::ForwardingErrorOf(error);
    EXPECT_EQ(classified.kind, c.kind);
    if (c.kind == Kind::kOther) {
      const std::string suffix = " (os error " + std::to_string(c.code) + ")";
      ASSERT_GT(classified.text.size(), suffix.size());
      EXPECT_EQ(classified.text.substr(classified.text.size() - suffix.size()), suffix);
      EXPECT_EQ(std::get<Result::Other>(tunnels::ConnectionResultOf(classified).conn_result).value, classified.text);
    }
  }
  // Asio's own codes are Windows codes here; an errno of the generic category keeps its table.
  EXPECT_EQ(tunnels::ForwardingErrorOf(asio::error::connection_refused).kind, Kind::kConnectionRefused);
  EXPECT_EQ(tunnels::ForwardingErrorOf(std::make_error_code(std::errc::address_in_use)).kind, Kind::kAddressAlreadyInUse);
  EXPECT_EQ(tunnels::ForwardingErrorOf(asio::error::eof).text, "End of file");
  // A reset by the peer is the exchange's own case, also in the system's code for it.
  for (int reset : {int{WSAECONNRESET}, int{ERROR_NETNAME_DELETED}}) {
    auto exchange = tunnels::ExchangeErrorOf(error_code(reset, boost::system::system_category()));
    EXPECT_TRUE(std::holds_alternative<pr::TcpExchangeError::ConnectionReset>(exchange.tcp_xchg_error)) << reset;
  }
  auto aborted = tunnels::ExchangeErrorOf(error_code(WSAECONNABORTED, boost::system::system_category()));
  EXPECT_TRUE(std::holds_alternative<pr::TcpExchangeError::Other>(aborted.tcp_xchg_error));
}

// A client's stream that the test feeds as the exchange goes on; releasing `sender` ends it.
template <class M>
struct ClientStream {
  std::shared_ptr<typename ombrix::lifecycle::BoundedQueue<M>::Sender> sender;
  MessageStream<M> stream;
};

template <class M>
ClientStream<M> MakeClientStream() {
  auto [sender, receiver] = ombrix::lifecycle::BoundedQueue<M>::Create(1);
  using Item = typename MessageStream<M>::Item;
  MessageStream<M> stream([receiver]() -> asio::awaitable<std::optional<Item>> {
    auto next = co_await receiver->Receive();
    if (!next) co_return std::nullopt;
    co_return Item(std::move(*next));
  });
  return {std::move(sender), std::move(stream)};
}

pr::Bytes BytesOf(const std::string& text) { return pr::Bytes(text.begin(), text.end()); }

pr::RemoteAddress Loopback(int port) { return pr::RemoteAddress{"127.0.0.1", port, 0, 10000}; }

// A loopback port that nothing listens on.
int ClosedPort() {
  asio::io_context io;
  Tcp::acceptor probe(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// Echoes one connection until its peer half-closes, then half-closes too.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, Tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      Tcp::socket socket(io_);
      error_code error;
      acceptor_.accept(socket, error);
      char buffer[4096];
      while (!error) {
        std::size_t n = socket.read_some(asio::buffer(buffer), error);
        if (!error) asio::write(socket, asio::buffer(buffer, n), error);
      }
      socket.shutdown(Tcp::socket::shutdown_send, error);
    });
  }
  ~EchoServer() { thread_.join(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  Tcp::acceptor acceptor_;
  std::thread thread_;
};

class Forwarding : public ::testing::Test {
 protected:
  // The task's result, run on the agent's workers (a future needs a default-constructible value).
  template <class T>
  T Run(asio::awaitable<T> task) {
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return std::move(*asio::co_spawn(runtime_.workers(), boxed(std::move(task)), asio::use_future).get());
  }
  template <class M>
  void Send(ClientStream<M>& client, M message) {
    EXPECT_TRUE(Run(client.sender->Send(std::move(message))));
  }
  // The next message of an answer stream; none at its end.
  template <class R>
  std::optional<R> Next(MessageStream<R>& stream) {
    auto item = Run(stream.Next());
    if (!item) return std::nullopt;
    if (item->index() != 0) {
      ADD_FAILURE() << "status " << std::get<1>(*item).message;
      return std::nullopt;
    }
    return std::get<0>(std::move(*item));
  }

  ombrix::lifecycle::AgentRuntime runtime_{2};
  tunnels::TunnelHandlers handlers_{std::make_shared<tunnels::UnixSocketRegistry>()};
};

// --- ForwardLocalPort -----------------------------------------------------------------------

pr::ClientRequest Initiate(int port) {
  pr::ClientRequest request;
  request.msg = pr::ClientRequest::InitiateConnection{Loopback(port)};
  return request;
}

TEST_F(Forwarding, ALocalForwardingCarriesBothDirectionsAndTheirEnds) {
  EchoServer echo;
  auto client = MakeClientStream<pr::ClientRequest>();
  Send(client, Initiate(echo.port()));
  auto answer = Run(handlers_.forward_local_port({{}, std::move(client.stream), {}}));
  ASSERT_TRUE(answer.ok()) << answer.status().message;
  auto& responses = answer.value().message;

  auto first = Next(responses);
  ASSERT_TRUE(first);
  const auto& result = std::get<pr::ClientResponse::ConnectionResult>(first->msg).value;
  const auto& bound = std::get<Result::ForwardingSuccessful>(result.conn_result).value;
  EXPECT_EQ(std::get<pr::ResolvedAddress::V4>(bound.ip).value.address, 0x7F000001u);
  EXPECT_NE(bound.port, 0);

  const std::string payload(10000, 'x');  // more than one read of the agent's
  pr::ClientRequest data;
  data.msg = pr::ClientRequest::DataChunk{BytesOf(payload + "!")};
  Send(client, std::move(data));
  pr::ClientRequest close;
  close.msg = pr::ClientRequest::CloseOutput{};
  Send(client, std::move(close));
  // The echo comes back in chunks of at most 4096 bytes, then the peer's end.
  std::string echoed;
  for (;;) {
    auto next = Next(responses);
    ASSERT_TRUE(next) << "ended after " << echoed.size() << " bytes";
    if (std::holds_alternative<pr::ClientResponse::Stop>(next->msg)) break;
    const auto& chunk = std::get<pr::ClientResponse::DataChunk>(next->msg).value;
    EXPECT_LE(chunk.size(), 4096u);
    echoed.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(echoed, payload + "!");
  client.sender.reset();
  EXPECT_FALSE(Next(responses));
}

TEST_F(Forwarding, ALocalForwardingToAClosedPortIsRefused) {
  auto client = MakeClientStream<pr::ClientRequest>();
  Send(client, Initiate(ClosedPort()));
  auto answer = Run(handlers_.forward_local_port({{}, std::move(client.stream), {}}));
  ASSERT_TRUE(answer.ok());
  auto first = Next(answer.value().message);
  ASSERT_TRUE(first);
  const auto& result = std::get<pr::ClientResponse::ConnectionResult>(first->msg).value;
  EXPECT_TRUE(std::holds_alternative<Result::ConnectionRefused>(result.conn_result)) << result.conn_result.index();
  EXPECT_FALSE(Next(answer.value().message));
}

// --- ForwardRemotePort ----------------------------------------------------------------------

pr::ServerRequest InitRemote(int port) {
  pr::ServerRequest request;
  request.msg = pr::ServerRequest::InitRemoteServer{Loopback(port)};
  return request;
}

pr::ServerRequest ForConnection(std::uint32_t id, pr::ClientResponse::Msg msg) {
  pr::ClientResponse response;
  response.msg = std::move(msg);
  pr::ServerRequest request;
  request.msg = pr::ServerRequest::ClientResponse{pr::LabeledClientResponse{id, response}};
  return request;
}

// "new 0", "data 0 <text>", "stop 0"
std::string Describe(const pr::ServerResponse& response) {
  const auto& labeled = std::get<pr::ServerResponse::ClientRequest>(response.msg).value;
  const std::string id = std::to_string(labeled.connection_id);
  const auto& msg = labeled.request->msg;
  if (std::holds_alternative<pr::ClientRequest::InitiateConnection>(msg)) return "new " + id;
  if (std::holds_alternative<pr::ClientRequest::Stop>(msg)) return "stop " + id;
  const auto& bytes = std::get<pr::ClientRequest::DataChunk>(msg).value;
  return "data " + id + " " + std::string(bytes.begin(), bytes.end());
}

std::string ReadAll(Tcp::socket& socket) {
  std::string received;
  char buffer[4096];
  error_code error;
  while (!error) {
    std::size_t n = socket.read_some(asio::buffer(buffer), error);
    received.append(buffer, n);
  }
  EXPECT_EQ(error, asio::error::eof);
  return received;
}

TEST_F(Forwarding, ARemoteForwardingNumbersItsConnectionsAndRelaysThem) {
  auto client = MakeClientStream<pr::ServerRequest>();
  Send(client, InitRemote(0));
  auto answer = Run(handlers_.forward_remote_port({{}, std::move(client.stream), {}}));
  ASSERT_TRUE(answer.ok()) << answer.status().message;
  auto& responses = answer.value().message;
  auto first = Next(responses);
  ASSERT_TRUE(first);
  const auto& result = std::get<pr::ServerResponse::InitRemoteServerResult>(first->msg).value;
  const auto& bound = std::get<Result::ForwardingSuccessful>(result.conn_result).value;
  ASSERT_NE(bound.port, 0);  // the port the system chose
  const Tcp::endpoint listening(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(bound.port));

  asio::io_context io;
  for (std::uint32_t id : {0u, 1u}) {
    SCOPED_TRACE(id);
    const std::string n = std::to_string(id);
    Tcp::socket peer(io);
    peer.connect(listening);
    auto announced = Next(responses);
    ASSERT_TRUE(announced);
    EXPECT_EQ(Describe(*announced), "new " + n);
    asio::write(peer, asio::buffer("hello " + n));
    auto data = Next(responses);
    ASSERT_TRUE(data);
    EXPECT_EQ(Describe(*data), "data " + n + " hello " + n);
    Send(client, ForConnection(id, pr::ClientResponse::DataChunk{BytesOf("world " + n)}));
    peer.shutdown(Tcp::socket::shutdown_send);
    auto stopped = Next(responses);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(Describe(*stopped), "stop " + n);
    // The client's Stop ends the connection's writing side: the peer reads what was written, then its end.
    Send(client, ForConnection(id, pr::ClientResponse::Stop{}));
    EXPECT_EQ(ReadAll(peer), "world " + n);
  }

  // The client's close stops the listener; once every connection's relay has ended the answer ends,
  // and the port takes no connection any more (the listener closes on the agent's thread just after:
  // polled, as nothing tells of it).
  pr::ServerRequest close;
  close.msg = pr::ServerRequest::CloseRemoteServer{};
  Send(client, std::move(close));
  EXPECT_FALSE(Next(responses));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  error_code refused;
  do {
    Tcp::socket late(io);
    refused = {};
    late.connect(listening, refused);
    if (refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(tunnels::ForwardingErrorOf(refused).kind, Kind::kConnectionRefused) << refused.message();
}

TEST_F(Forwarding, ARemoteForwardingOnATakenPortReportsItInUse) {
  asio::io_context io;
  Tcp::acceptor taken(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto client = MakeClientStream<pr::ServerRequest>();
  Send(client, InitRemote(taken.local_endpoint().port()));
  auto answer = Run(handlers_.forward_remote_port({{}, std::move(client.stream), {}}));
  ASSERT_TRUE(answer.ok());
  auto first = Next(answer.value().message);
  ASSERT_TRUE(first);
  const auto& result = std::get<pr::ServerResponse::InitRemoteServerResult>(first->msg).value;
  EXPECT_TRUE(std::holds_alternative<Result::AddressAlreadyInUse>(result.conn_result)) << result.conn_result.index();
  EXPECT_FALSE(Next(answer.value().message));
}

// --- ListenOnUnixSocket ---------------------------------------------------------------------

TEST_F(Forwarding, EveryLocalSocketListenIsRefusedAndCreatesNothing) {
  const fs::path dir = fs::temp_directory_path() / quill::util::PathOfUtf8("ombrix-refused-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  using In = pr::ListenOnUnixSocketIn;
  struct Case {
    In::Msg first;
    StatusCode code;
    std::string message;
  } cases[] = {
      {In::StartListeningOnFixedPath{quill::util::Utf8OfPath(dir / "fixed.sock")}, StatusCode::kInternal,
       "unix sockets are not supported on Windows"},
      {In::StartListeningOnTemporaryPath{pr::MktempFilePath{quill::util::Utf8OfPath(dir), "tmp-", ".sock"}}, StatusCode::kInternal,
       "unix sockets are not supported on Windows"},
      {In::StartListeningOnFixedPath{""}, StatusCode::kInternal, "unix sockets are not supported on Windows"},
      // The first message is checked before the service is asked, as on Linux.
      {In::Eof{}, StatusCode::kInvalidArgument, "Received wrong first packet"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto client = MakeClientStream<In>();
    In first;
    first.msg = c.first;
    Send(client, std::move(first));
    auto answer = Run(handlers_.listen_on_unix_socket({{}, std::move(client.stream), {}}));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().code, c.code);
    EXPECT_EQ(answer.status().message, c.message);
  }
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
