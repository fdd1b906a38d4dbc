// The special channel over a real socket pair, and gRPC over a generic stream-socket listener with
// its first connection as the special channel (the vsock transport's logic on Unix-domain sockets).

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include "agent_process.h"
#include "ombrix.pb.h"
#include "ombrix/logging/testing/captured_log.h"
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

using ombrix::logging::CategoryLevel;
using ombrix::logging::testing::CapturedLog;
using testing_support::Runtime;

// Whether the child process ends within `timeout`, waiting on its exit; `status` is its wait status.
bool ChildEnds(pid_t child, std::chrono::milliseconds timeout, int& status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) return false;
  pollfd exited{pidfd, POLLIN, 0};
  int ready;
  do ready = ::poll(&exited, 1, static_cast<int>(timeout.count()));
  while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready > 0 && ::waitpid(child, &status, 0) == child;
}

ByteStreamPtr SocketStream(Runtime& runtime, int fd) {
  asio::generic::stream_protocol::socket socket(runtime.executor(), asio::generic::stream_protocol(AF_UNIX, 0), fd);
  return std::make_unique<AsioByteStream<asio::generic::stream_protocol::socket>>("pair", std::move(socket));
}

// A special channel pumped over one end of a socket pair, as on the vsock transport; the test is the
// client on the other end.
struct AttachedChannel {
  explicit AttachedChannel(Runtime& runtime) {
    auto to_agent = MakeBlockQueue();
    auto to_client = MakeBlockQueue();
    channel = SpecialChannel::Create(runtime.executor(), std::move(to_agent.receiver), std::move(to_client.sender));
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client = pair[0];
    StartSpecialChannelPump(runtime.executor(), SocketStream(runtime, pair[1]), std::move(to_agent.sender),
                            std::move(to_client.receiver));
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


TEST(SpecialFrames, EachMessageIsTracedOnceWhenItsHeaderIsIn) {
  for (bool trace : {true, false}) {
    CapturedLog captured(trace ? CategoryLevel::Trace : CategoryLevel::Info);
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
    const std::string log = captured.Text();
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
  // Payload first: stored, then taken at once. Frames are delivered in order, so once the one after
  // it has been received, the early one is stored.
  testing_support::WriteAllTo(attached.client, EncodeSpecialFrame({5}, "early") + EncodeSpecialFrame({99}, "after"));
  EXPECT_EQ(std::get<Bytes>(runtime.Start(attached.channel->ReceiveData({99})).get()), BytesOf("after"));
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
  // On one strand the first receive has registered its waiter before the second starts.
  auto strand = asio::make_strand(runtime.executor());
  auto first = asio::co_spawn(strand, attached.channel->ReceiveData({3}), asio::use_future);
  auto second = asio::co_spawn(strand, attached.channel->ReceiveData({3}), asio::use_future);
  EXPECT_EQ(std::get<std::string>(second.get()),
            "Internal error in special channel protocol: token SpecialOperationToken(3) already has a waiter");
  EXPECT_EQ(std::get<std::string>(first.get()),
            "Failed to receive data from special channel. Token: SpecialOperationToken(3); error: RecvError(())");
}

TEST(SpecialChannelOverSockets, OversizeFrameStopsTheReaderAndThenThePump) {
  CapturedLog log;
  Runtime runtime;
  AttachedChannel attached(runtime);
  std::string header = EncodeSpecialFrame({1}, "").substr(0, 8);
  header += std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  testing_support::WriteAllTo(attached.client, header);
  ASSERT_TRUE(log.Await("exceeds the limit")) << log.Text();
  // The reader has stopped: once its end of the queue is gone (just after that line), the client's
  // next bytes cannot be handed over, and the pump ends, closing the connection. Bytes sent while the
  // reader is still ending may yet be queued, so the client goes on sending until the end comes.
  auto late = runtime.Start(attached.channel->ReceiveData({2}));
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    if (::send(attached.client, "late", 4, MSG_NOSIGNAL) != 4) {
      closed = true;  // the pump has closed its end
      break;
    }
    pollfd ended{attached.client, POLLIN, 0};
    closed = ::poll(&ended, 1, 20) == 1 && testing_support::ReadExactly(attached.client, 1, 5s).empty();
  }
  EXPECT_TRUE(closed) << log.Text();
  ASSERT_TRUE(log.Await("ERROR ombrix::grpc_vsock_server Failed to send data from client to Ombrix over the "
                        "special channel: SendError { .. }")) << log.Text();
  EXPECT_EQ(late.wait_for(0ms), std::future_status::timeout);  // and it never can be: the reader is gone
  attached.channel.reset();  // the waiter's slot closes with the channel
  EXPECT_EQ(late.wait_for(5s), std::future_status::ready);
}

TEST(SpecialChannelPump, RunsInItsSpanAndStopsAtTheClientsEndOfStream) {
  CapturedLog log(CategoryLevel::Trace);
  Runtime runtime;
  AttachedChannel attached(runtime);
  testing_support::WriteAllTo(attached.client, EncodeSpecialFrame({4}, "last words"));
  ::shutdown(attached.client, SHUT_WR);
  EXPECT_EQ(std::get<Bytes>(runtime.Start(attached.channel->ReceiveData({4})).get()), BytesOf("last words"));
  EXPECT_EQ(testing_support::ReadExactly(attached.client, 1, 5s), "");  // the pump closed its end
  auto stopped = log.LinesWith({"INFO ombrix::grpc_vsock_server", "Closing special channel because EOF is detected"});
  ASSERT_EQ(stopped.size(), 1u) << log.Text();
  EXPECT_NE(stopped[0].find("ombrix::-conn_mgr::handle_special_channel{special_channel=pair "
                            "special_channel_sender=Sender { bound: 10 } special_channel_receiver=Receiver { bound: 10 }}"),
            std::string::npos)
      << stopped[0];
}

TEST(SpecialChannelPump, ReleasingTheChannelStopsThePumpWithoutASpanWhenTraceIsOff) {
  CapturedLog log;
  Runtime runtime;
  AttachedChannel attached(runtime);
  attached.channel.reset();  // its writer stops: nothing more will come for the client
  EXPECT_EQ(testing_support::ReadExactly(attached.client, 1, 5s), "");
  auto stopped = log.LinesWith({"INFO ombrix::grpc_vsock_server Stopping special channel of virtual sockets in Ombrix"});
  ASSERT_EQ(stopped.size(), 1u) << log.Text();
  EXPECT_EQ(stopped[0].find("handle_special_channel"), std::string::npos);
}

// Tearing the runtime down drops waiting tasks at once, from inside the completions that would have
// resumed them; releasing their queue ends there must not lock a queue that is completing them. The
// teardown races with the client's end of stream, so it is repeated, in a copy of this program of its
// own (started afresh: a forked copy of a process with threads may do nothing but exec) that the test
// can stop should it hang.
constexpr const char* kTeardownRoundsVariable = "OMBRIX_TEST_TEARDOWN_ROUNDS";

void TearDownRuntimesMidTraffic() {
  for (int round = 0; round < 400; ++round) {
    auto runtime = std::make_unique<Runtime>();
    {
      AttachedChannel attached(*runtime);
      for (int i = 0; i < 3; ++i)
        runtime->Start(attached.channel->SendOperation(std::make_shared<const std::string>("x"))).get();
      testing_support::WriteAllTo(attached.client, EncodeSpecialFrame({1}, "y"));
    }  // the client's end closes; the channel's tasks are being cancelled
    for (int turn = 0; turn < round % 20; ++turn) std::this_thread::yield();  // varies the race; nothing waits on it
    runtime.reset();
  }
}

TEST(SpecialChannelPump, TearingDownTheRuntimeMidTrafficEnds) {
  if (std::getenv(kTeardownRoundsVariable)) return TearDownRuntimesMidTraffic();  // the started copy
  std::vector<std::string> environment{std::string(kTeardownRoundsVariable) + "=1"};
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe", filter = "--gtest_filter=SpecialChannelPump.TearingDownTheRuntimeMidTrafficEnds";
  char* const argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  if (!ChildEnds(child, 60s, status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the teardown hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs tasks on the test's thread only: after Settle() every started task has finished or waits.
class StepRuntime {
 public:
  template <class T>
  std::future<T> Start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  void Settle() {
    io_.restart();
    io_.poll();
  }

 private:
  asio::io_context io_;
};

template <class T>
bool IsReady(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

TEST(BlockQueues, EndsAfterTheQueuedBlocksAndRefusesOnceTheReceiverIsGone) {
  StepRuntime runtime;
  // Blocks queued before the sender leaves are all taken, then the end.
  {
    auto queue = MakeBlockQueue(3);
    std::vector<std::future<bool>> sends;
    for (const char* block : {"a", "b", "c"}) sends.push_back(runtime.Start(queue.sender.Send(block)));
    runtime.Settle();
    queue.sender = BlockSender();
    std::vector<std::future<std::optional<std::string>>> receives;
    for (int i = 0; i < 4; ++i) receives.push_back(runtime.Start(queue.receiver.Receive()));
    runtime.Settle();
    for (auto& send : sends) EXPECT_TRUE(send.get());
    std::vector<std::optional<std::string>> taken;
    for (auto& receive : receives) taken.push_back(receive.get());
    EXPECT_EQ(taken, (std::vector<std::optional<std::string>>{"a", "b", "c", std::nullopt}));
  }
  // A receiver waiting on an empty queue sees the end when the sender leaves.
  {
    auto queue = MakeBlockQueue();
    auto waiting = runtime.Start(queue.receiver.Receive());
    runtime.Settle();
    ASSERT_FALSE(IsReady(waiting));
    queue.sender = BlockSender();
    runtime.Settle();
    ASSERT_TRUE(IsReady(waiting));
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  // A sender waiting for room, and every later one, fails once the receiver is gone.
  {
    auto queue = MakeBlockQueue(1);
    auto fills = runtime.Start(queue.sender.Send("fills"));
    auto waiting = runtime.Start(queue.sender.Send("waits"));
    runtime.Settle();
    EXPECT_TRUE(fills.get());
    ASSERT_FALSE(IsReady(waiting));
    queue.receiver = BlockReceiver();
    auto later = runtime.Start(queue.sender.Send("later"));
    runtime.Settle();
    ASSERT_TRUE(IsReady(waiting));
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(later.get());
  }
  // Empty ends behave as ends whose far end is gone.
  BlockSender no_sender;
  BlockReceiver no_receiver;
  auto refused = runtime.Start(no_sender.Send("x"));
  auto ended = runtime.Start(no_receiver.Receive());
  runtime.Settle();
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(ended.get(), std::nullopt);
}

// An end leaving on one thread while a task on another starts to wait on the far end: the wait ends
// whichever comes first. VELMORA_STRESS_ROUNDS raises the number of rounds.
TEST(BlockQueues, AnEndLeavingWhileTheFarEndStartsToWaitEndsTheWait) {
  const char* requested = std::getenv("VELMORA_STRESS_ROUNDS");
  const int rounds = requested ? std::atoi(requested) : 2000;
  Runtime runtime;
  for (int round = 0; round < rounds; ++round) {
    auto full = MakeBlockQueue(1);
    ASSERT_TRUE(runtime.Start(full.sender.Send("fills")).get());
    auto sending = runtime.Start(full.sender.Send("waits"));
    full.receiver = BlockReceiver();
    auto empty = MakeBlockQueue(1);
    auto receiving = runtime.Start(empty.receiver.Receive());
    empty.sender = BlockSender();
    // A generous bound that only a lost wake-up exceeds.
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready) << "round " << round;
    ASSERT_EQ(receiving.wait_for(20s), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(sending.get());
    EXPECT_EQ(receiving.get(), std::nullopt);
  }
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

TEST(SpecialChannelWithoutConnection, SendsConsumeTokensAndNeverWait) {
  CapturedLog log;
  Runtime runtime;
  auto channel = SpecialChannel::Create(runtime.executor());
  // Nothing carries frames: the writer stops at its first frame, and every later send fails at once.
  EXPECT_EQ(runtime.Start(channel->SendOperation(std::make_shared<const std::string>("a"))).get().value, 0u);
  ASSERT_TRUE(log.Await("Could not send data to client over special channel: SendError { .. }")) << log.Text();
  for (std::uint64_t expected = 1; expected < 30; ++expected)
    EXPECT_EQ(runtime.Start(channel->SendOperation(std::make_shared<const std::string>("b"))).get().value, expected);
  EXPECT_EQ(log.LinesWith({"ERROR ombrix::special_channel Error sending special operation message: SendError { .. }"}).size(),
            29u);
  // Senders waiting for room in a full queue when the writer stops fail too.
  auto another = SpecialChannel::Create(runtime.executor());
  std::vector<std::future<SpecialOperationToken>> sends;
  for (int i = 0; i < 40; ++i)
    sends.push_back(runtime.Start(another->SendOperation(std::make_shared<const std::string>("c"))));
  std::set<std::uint64_t> tokens;
  for (auto& send : sends) {
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    tokens.insert(send.get().value);
  }
  EXPECT_EQ(tokens.size(), 40u);
  EXPECT_EQ(*tokens.rbegin(), 39u);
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
  auto to_agent = MakeBlockQueue();
  auto to_client = MakeBlockQueue();
  auto channel = SpecialChannel::Create(runtime.executor(), std::move(to_agent.receiver), std::move(to_client.sender));
  ombrix::service::OmbrixGrpcServer server;
  testing_service::BindTestMethods(server);
  auto pump = [&](ByteStreamPtr c) {
    StartSpecialChannelPump(runtime.executor(), std::move(c), std::move(to_agent.sender), std::move(to_client.receiver));
  };
  auto serving = runtime.Start(ServeGrpcWithSpecialChannel(*incoming, server.AsCallHandler(), shutdown, pump));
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
