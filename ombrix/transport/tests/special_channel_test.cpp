// The special channel over a real socket pair, and gRPC over a generic stream-socket listener with
// its first connection as the special channel (the vsock transport's logic on Unix-domain sockets).

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "agent_process.h"
#include "ombrix.pb.h"
#include "ombrix/logging/subscriber.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/special_channel.h"
#include "ombrix/transport/vsock.h"
#include "raw_h2_client.h"
#include "runtime_fixture.h"
#include "test_service.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::transport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Received = std::variant<Bytes, std::string>;

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

using testing_support::Runtime;

// A special channel attached to one end of a socket pair; the test is the client on the other end.
struct AttachedChannel {
  explicit AttachedChannel(Runtime& runtime) : channel(SpecialChannel::Create(runtime.executor())) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client = pair[0];
    asio::generic::stream_protocol::socket socket(runtime.executor(), asio::generic::stream_protocol(AF_UNIX, 0),
                                                  pair[1]);
    channel->Attach(std::make_unique<AsioByteStream<asio::generic::stream_protocol::socket>>("pair", std::move(socket)));
  }
  ~AttachedChannel() { ::close(client); }
  std::shared_ptr<SpecialChannel> channel;
  int client = -1;
};

TEST(SpecialFrames, ReassembledFromAnyBlocksAndOversizeRefusedBeforeAllocation) {
  std::string wire = EncodeSpecialFrame({7}, "abc") + EncodeSpecialFrame({8}, "") + EncodeSpecialFrame({9}, "xyz");
  SpecialFrameReader reader;
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (char byte : wire) {
    reader.Feed(std::string_view(&byte, 1));
    while (auto message = reader.Next()) got.emplace_back(message->token.value, message->data);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{7, "abc"}, {8, ""}, {9, "xyz"}}));
  // A header declaring 2^63 bytes is refused from the header alone.
  SpecialFrameReader guarded;
  guarded.Feed(std::string("\0\0\0\0\0\0\0\1\x80\0\0\0\0\0\0\0", 16));
  EXPECT_THROW(guarded.Next(), std::length_error);
  EXPECT_EQ(EncodeSpecialFrame({1}, "").size(), 16u);
  EXPECT_EQ(DebugString(SpecialOperationToken{42}), "SpecialOperationToken(42)");
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { text_.append(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::string text_;
};

TEST(SpecialFrames, EachMessageIsTracedOnceWhenItsHeaderIsIn) {
  namespace lg = ombrix::logging;
  for (bool trace : {true, false}) {
    auto sink = std::make_shared<LineSink>();
    auto subscriber = std::make_shared<lg::CategoryFilterSubscriber>(sink);
    if (trace) {
      std::vector<std::pair<lg::OmbrixLogCategory, lg::CategoryLevel>> levels;
      for (const auto& category : lg::ALL_LOG_CATEGORIES) levels.emplace_back(category, lg::CategoryLevel::Info);
      subscriber->SetLogLevels(lg::CategoryLevel::Trace, levels);
    }
    auto previous = lg::ReplaceDefaultSubscriberForTesting(subscriber);
    SpecialFrameReader reader;
    // The first message arrives in three pieces: 10 header bytes, 8 more, then the rest with the
    // whole second message.
    const std::string first = EncodeSpecialFrame({5}, "abcd");
    const std::string second = EncodeSpecialFrame({258}, "z");
    reader.Feed(first.substr(0, 10));
    EXPECT_FALSE(reader.Next());
    reader.Feed(first.substr(10, 8));
    EXPECT_FALSE(reader.Next());
    reader.Feed(first.substr(18) + second);
    EXPECT_EQ(reader.Next()->data, "abcd");
    EXPECT_EQ(reader.Next()->data, "z");
    EXPECT_FALSE(reader.Next());
    lg::ReplaceDefaultSubscriberForTesting(previous);
    const std::string log = sink->Text();
    if (!trace) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find("Received a special message of size 18; First 100 bytes: [0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, "
                       "0, 0, 0, 4, 97, 98]"), std::string::npos) << log;
    EXPECT_NE(log.find("Running write; need to write 4 bytes, currently writing: 2; token: 5"), std::string::npos);
    EXPECT_NE(log.find("Received a special message of size 17; First 100 bytes: [0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, "
                       "0, 0, 0, 1, 122]"), std::string::npos) << log;
    EXPECT_NE(log.find("Running write; need to write 1 bytes, currently writing: 1; token: 258"), std::string::npos);
    std::size_t traced = 0;
    for (auto at = log.find("Running write"); at != std::string::npos; at = log.find("Running write", at + 1)) ++traced;
    EXPECT_EQ(traced, 2u) << "once per message, not per block";
  }
}

TEST(SpecialChannelOverSockets, SentPayloadsAreFramedWithTokensInOrder) {
  Runtime runtime;
  AttachedChannel attached(runtime);
  for (std::uint64_t expected : {0u, 1u, 2u}) {
    auto token = runtime.Start(attached.channel->SendOperation(std::make_shared<const std::string>("p" + std::to_string(expected))));
    EXPECT_EQ(token.get().value, expected);
  }
  std::string wire = testing_support::ReadExactly(attached.client, 3 * (16 + 2));
  EXPECT_EQ(wire, EncodeSpecialFrame({0}, "p0") + EncodeSpecialFrame({1}, "p1") + EncodeSpecialFrame({2}, "p2"));
}

TEST(SpecialChannelOverSockets, ReceivesMeetPayloadsInEitherOrder) {
  Runtime runtime;
  AttachedChannel attached(runtime);
  // Payload first: stored, then taken at once.
  testing_support::WriteAllTo(attached.client, EncodeSpecialFrame({5}, "early"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(std::get<Bytes>(runtime.Start(attached.channel->ReceiveData({5})).get()), BytesOf("early"));
  // Receive first: it waits for the frame, which arrives split across writes.
  auto waiting = runtime.Start(attached.channel->ReceiveData({6}));
  std::string frame = EncodeSpecialFrame({6}, std::string(100000, 'L'));
  testing_support::WriteAllTo(attached.client, frame.substr(0, 10));
  testing_support::WriteAllTo(attached.client, frame.substr(10));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(std::get<Bytes>(waiting.get()).size(), 100000u);
}

TEST(SpecialChannelOverSockets, TwoWaitersForOneTokenBothFail) {
  Runtime runtime;
  AttachedChannel attached(runtime);
  auto first = runtime.Start(attached.channel->ReceiveData({3}));
  std::this_thread::sleep_for(50ms);
  auto second = runtime.Start(attached.channel->ReceiveData({3}));
  EXPECT_EQ(std::get<std::string>(second.get()),
            "Internal error in special channel protocol: token SpecialOperationToken(3) already has a waiter");
  EXPECT_EQ(std::get<std::string>(first.get()),
            "Failed to receive data from special channel. Token: SpecialOperationToken(3); error: RecvError(())");
}

TEST(SpecialChannelOverSockets, OversizeFrameFromTheClientStopsTheReader) {
  Runtime runtime;
  AttachedChannel attached(runtime);
  std::string header = EncodeSpecialFrame({1}, "").substr(0, 8);
  header += std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  testing_support::WriteAllTo(attached.client, header);
  // The reader stops: later frames are not delivered.
  std::this_thread::sleep_for(50ms);
  testing_support::WriteAllTo(attached.client, EncodeSpecialFrame({2}, "late"));
  auto late = runtime.Start(attached.channel->ReceiveData({2}));
  EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
  attached.channel.reset();  // the waiter's slot closes with the channel
  EXPECT_EQ(late.wait_for(5s), std::future_status::ready);
}

TEST(SpecialChannelOverSockets, SmallOrUnpermittedPayloadsTravelInline) {
  Runtime runtime;
  AttachedChannel attached(runtime);
  auto small = runtime.Start(attached.channel->SendOrInline(std::make_shared<const std::string>(4095, 's'), true)).get();
  EXPECT_EQ(std::get<Bytes>(small).size(), 4095u);
  auto refused = runtime.Start(attached.channel->SendOrInline(std::make_shared<const std::string>(9000, 'r'), false)).get();
  EXPECT_EQ(std::get<Bytes>(refused).size(), 9000u);
  auto sent = runtime.Start(attached.channel->SendOrInline(std::make_shared<const std::string>(4096, 'b'), true)).get();
  EXPECT_EQ(std::get<SpecialOperationToken>(sent).value, 0u);
  EXPECT_EQ(testing_support::ReadExactly(attached.client, 16 + 4096).size(), 16u + 4096u);
}

TEST(SpecialChannelWithoutConnection, SendsConsumeTokensAndWriteNothing) {
  Runtime runtime;
  auto channel = SpecialChannel::Create(runtime.executor());
  EXPECT_EQ(runtime.Start(channel->SendOperation(std::make_shared<const std::string>("a"))).get().value, 0u);
  EXPECT_EQ(runtime.Start(channel->SendOperation(std::make_shared<const std::string>("b"))).get().value, 1u);
}

// The vsock transport's serving over a Unix-domain listener: connection one is the special channel,
// later connections are HTTP/2, and the orderly end of a gRPC connection marks the agent as shutting down.
TEST(GrpcOverGenericSockets, FirstConnectionIsTheSpecialChannelThenGrpc) {
  Runtime runtime;
  auto dir = std::filesystem::temp_directory_path() / ("ombrix-vs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "sock").string();
  asio::local::stream_protocol::acceptor unix_listener(runtime.executor(), asio::local::stream_protocol::endpoint(path));
  GenericAcceptor listener(runtime.executor(), asio::generic::stream_protocol(AF_UNIX, 0), unix_listener.release());
  auto shutdown = ShutdownSignal::Create();
  auto incoming = MakeVsockSource(std::move(listener), shutdown);
  auto channel = SpecialChannel::Create(runtime.executor());
  ombrix::service::OmbrixGrpcServer server;
  testing_service::BindTestMethods(server);
  auto serving = runtime.Start(ServeGrpcWithSpecialChannel(*incoming, server.AsCallHandler(), shutdown,
                                                           [channel](ByteStreamPtr c) { channel->Attach(std::move(c)); }));
  auto connect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  int special = connect();
  testing_support::WriteAllTo(special, EncodeSpecialFrame({11}, "side data"));
  {
    testing_support::RawH2Client client(connect());
    ombrix_grpc::TestRequest request;
    request.set_request_data("over generic");
    auto response = client.Call("/ombrix_grpc.OmbrixGrpc/Test", testing_support::Frame(request.SerializeAsString()));
    EXPECT_EQ(response.GrpcStatus(), "0");
    EXPECT_EQ(std::get<Bytes>(runtime.Start(channel->ReceiveData({11})).get()), BytesOf("side data"));
    EXPECT_TRUE(shutdown.IsRunning());
  }
  // The client closed its gRPC connection: the server shuts its write side, which ends the agent.
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(shutdown.IsRunning());
  ::close(special);
  std::filesystem::remove_all(dir);
}

}  // namespace
