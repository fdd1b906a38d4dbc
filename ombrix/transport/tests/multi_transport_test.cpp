// The multi-transport server's parts in process, over real Unix-domain sockets: the incoming storage,
// the pool of binary writers, the binary side channel, the listener set-up and the stream of incoming
// connections. The virtual-socket set-up runs over a generic stream-socket binder standing in for
// AF_VSOCK, and against the real family where the kernel has it.

#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <set>

#include "agent_process.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/transport/connection_manager.h"
#include "ombrix/transport/resource_deque.h"
#include "runtime_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::transport;
using namespace std::chrono_literals;
using testing_support::AwaitCondition;
using testing_support::ConnectUnix;
using testing_support::Runtime;
using testing_support::TempDir;

template <class T>
bool Ready(std::future<T>& future, std::chrono::milliseconds within = 5s) {
  return future.wait_for(within) == std::future_status::ready;
}

SharedBytes BytesOf(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string Frame(std::uint64_t id, const std::string& payload) { return EncodeBinaryFrameHeader(id, payload.size()) + payload; }

// ---- incoming storage ----

TEST(IncomingStorage, PutAndReceiveMeetInEitherOrderAndEachIdCarriesDataOnce) {
  Runtime runtime;
  IncomingStorage storage(runtime.executor());

  storage.Put(7, BytesOf("D"));
  auto first = runtime.Start(storage.Receive(7));
  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(first.get().has_value());
  auto again = runtime.Start(storage.Receive(7));  // taken already
  ASSERT_TRUE(Ready(again));
  EXPECT_FALSE(again.get().has_value());

  auto waiting = runtime.Start(storage.Receive(8));
  EXPECT_FALSE(Ready(waiting, 0ms));  // and it gets what is put after
  storage.Put(8, BytesOf("E"));
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(**waiting.get(), "E");

  storage.Put(9, BytesOf("first"));
  storage.Put(9, BytesOf("second"));  // a repeated id is dropped
  auto kept = runtime.Start(storage.Receive(9));
  ASSERT_TRUE(Ready(kept));
  EXPECT_EQ(**kept.get(), "first");
}

TEST(IncomingStorage, TwoWaitingReceivesOfOneIdBothFailAndTheIdStaysUsable) {
  Runtime runtime;
  IncomingStorage storage(runtime.executor());
  auto one = runtime.Start(storage.Receive(7));
  auto two = runtime.Start(storage.Receive(7));
  ASSERT_TRUE(Ready(one));
  ASSERT_TRUE(Ready(two));
  EXPECT_FALSE(one.get().has_value());
  EXPECT_FALSE(two.get().has_value());
  storage.Put(7, BytesOf("D"));
  auto third = runtime.Start(storage.Receive(7));
  ASSERT_TRUE(Ready(third));
  EXPECT_EQ(**third.get(), "D");
}

TEST(RangeSet, AdjacentIdsMergeIntoOneRange) {
  struct Case {
    std::vector<std::uint64_t> inserted;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  const std::uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {{1, 2, 3, 5}, {{1, 3}, {5, 5}}},
      {{1, 2, 3, 5, 4}, {{1, 5}}},
      {{5, 3, 4}, {{3, 5}}},
      {{10, 8, 9, 9}, {{8, 10}}},
      {{max, max - 1, 0}, {{0, 0}, {max - 1, max}}},
  };
  for (const auto& c : cases) {
    RangeSet set;
    unsigned distinct = 0;
    for (auto id : c.inserted) distinct += set.Insert(id);
    EXPECT_EQ(set.Ranges(), c.ranges);
    EXPECT_EQ(static_cast<unsigned>(set.size()), distinct);
    for (auto id : c.inserted) EXPECT_TRUE(set.Contains(id));
  }
  RangeSet set;
  set.Insert(4);
  EXPECT_FALSE(set.Contains(3));
  EXPECT_FALSE(set.Contains(5));
}

// ---- resource deque ----

struct Named {
  std::string name;
  std::string DebugName() const { return name; }
};

TEST(ResourceDeque, HandsOutTheOldestAndWakesEveryWaiterOnPush) {
  Runtime runtime;
  auto deque = ResourceDeque<Named>::Create();
  deque->Push(std::make_unique<Named>(Named{"A"}));
  deque->Push(std::make_unique<Named>(Named{"B"}));
  auto take_name = [](std::shared_ptr<ResourceDeque<Named>> pool) -> asio::awaitable<std::string> {
    auto guard = co_await pool->Take();
    co_return guard->name;  // given back at once
  };
  auto first = runtime.Start(take_name(deque));
  ASSERT_TRUE(Ready(first));
  EXPECT_EQ(first.get(), "A");
  auto second = runtime.Start(take_name(deque));
  ASSERT_TRUE(Ready(second));
  EXPECT_EQ(second.get(), "B");  // A went to the back

  // Three tasks wait on an empty pool; one push wakes them all and each in turn gets the resource.
  auto empty = ResourceDeque<Named>::Create();
  std::atomic<int> served{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    // The pool and the counter are the coroutine's parameters: a temporary lambda's captures would
    // be gone before it runs.
    waiters.push_back(runtime.Start(
        [](std::shared_ptr<ResourceDeque<Named>> pool, std::atomic<int>* count) -> asio::awaitable<void> {
          auto guard = co_await pool->Take();
          ++*count;
        }(empty, &served)));
  }
  ASSERT_TRUE(AwaitCondition([&] { return empty->waiting_count() == 3; }));
  empty->Push(std::make_unique<Named>(Named{"C"}));
  for (auto& waiter : waiters) ASSERT_TRUE(Ready(waiter));
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(empty->free_count(), 1u);
}

// ---- connection manager over Unix-domain sockets ----

class UnixManager : public ::testing::Test {
 protected:
  UnixManager() : shutdown_(ShutdownSignal::Create()) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdio_);
    ConnectionManagerOptions options;
    options.executable_path = [this] { return dir_ / "ombrix"; };
    options.in = stdio_[1];
    options.out = stdio_[1];
    manager_.emplace(runtime_.executor(), shutdown_, std::move(options));
  }
  ~UnixManager() override {
    shutdown_.MarkShuttingDown();
    ::close(stdio_[0]);
    ::close(stdio_[1]);
  }
  UnixTransportPair Initialize() { return manager_->InitializeUnixSockets(); }

  Runtime runtime_;
  TempDir dir_;
  ShutdownSignal shutdown_;
  int stdio_[2] = {-1, -1};
  std::optional<ConnectionManager> manager_;
};

TEST_F(UnixManager, SocketsBesideTheExecutableAreOwnerOnlyAndBoundOnce) {
  ::mode_t previous = ::umask(0);
  auto pair = Initialize();
  ::umask(previous);
  EXPECT_EQ(pair.grpc, dir_ / "grpc");
  EXPECT_EQ(pair.binary, dir_ / "bin");
  for (const auto& path : {pair.grpc, pair.binary}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  auto again = Initialize();
  EXPECT_EQ(again.grpc, pair.grpc);
  EXPECT_EQ(again.binary, pair.binary);
  EXPECT_EQ(DebugString(pair), "TransportPair { grpc: \"" + pair.grpc + "\", binary: \"" + pair.binary + "\" }");
}

TEST_F(UnixManager, AnOccupiedPathFailsAndOnlyTheMissingSocketIsBoundLater) {
  std::ofstream(dir_ / "grpc") << "taken";
  try {
    Initialize();
    FAIL() << "bound over an existing file";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "Address already in use (os error 98)");
  }
  std::filesystem::remove(dir_ / "grpc");
  std::ofstream(dir_ / "bin") << "taken";
  EXPECT_THROW(Initialize(), std::system_error);
  EXPECT_TRUE(std::filesystem::is_socket(dir_ / "grpc"));  // installed all the same
  std::filesystem::remove(dir_ / "bin");
  auto pair = Initialize();
  EXPECT_EQ(pair.grpc, dir_ / "grpc");
  EXPECT_EQ(pair.binary, dir_ / "bin");
}

TEST(UnixManagerPaths, ASocketPathOf108BytesIsRefused) {
  Runtime runtime;
  TempDir dir;
  std::string deep = dir.path() + "/" + std::string(110 - dir.path().size(), 'd');
  std::filesystem::create_directory(deep);
  ConnectionManagerOptions options;
  options.executable_path = [deep] { return deep + "/ombrix"; };
  auto shutdown = ShutdownSignal::Create();
  ConnectionManager manager(runtime.executor(), shutdown, options);
  try {
    manager.InitializeUnixSockets();
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "path must be shorter than SUN_LEN");
  }
}

TEST_F(UnixManager, ClientFramesAreStoredByIdWhateverTheirSplitAndOversizeEndsTheReader) {
  ombrix::logging::testing::CapturedLog log;
  auto pair = Initialize();
  int client = ConnectUnix(pair.binary);
  ASSERT_GE(client, 0);
  std::string wire = Frame(5, "hello") + Frame(6, "") + Frame(7, std::string(70000, 'x'));
  // One byte at a time: headers and payloads arrive in pieces.
  for (std::size_t i = 0; i < 40; ++i) {
    testing_support::WriteAllTo(client, wire.substr(i, 1));
    std::this_thread::sleep_for(1ms);  // pacing, so that the reader mostly sees single bytes; not a barrier
  }
  testing_support::WriteAllTo(client, wire.substr(40));
  for (auto [id, expected] : {std::pair<std::uint64_t, std::size_t>{5, 5}, {6, 0}, {7, 70000}}) {
    auto received = runtime_.Start(manager_->ReceiveBinary(id));
    ASSERT_TRUE(Ready(received)) << id;
    auto data = received.get();
    ASSERT_TRUE(data.has_value()) << id;
    EXPECT_EQ((*data)->size(), expected) << id;
  }
  EXPECT_EQ(manager_->storage().TransferredRanges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 7}}));

  // A declared length over the limit ends that connection's reader before any payload is taken.
  testing_support::WriteAllTo(client, EncodeBinaryFrameHeader(8, kMaxBinaryFramePayload + 1) + Frame(9, "late"));
  auto late = runtime_.Start(manager_->ReceiveBinary(9));
  // The reader logs the refusal as its last step: frame 9 after it is never read.
  ASSERT_TRUE(log.Await("Failed to read data from binary stream"));
  EXPECT_FALSE(Ready(late, 0ms));
  // Another binary connection is served as before.
  int other = ConnectUnix(pair.binary);
  testing_support::WriteAllTo(other, Frame(10, "fine"));
  auto fine = runtime_.Start(manager_->ReceiveBinary(10));
  ASSERT_TRUE(Ready(fine));
  EXPECT_EQ(**fine.get(), "fine");
  ::close(client);
  ::close(other);
}

TEST_F(UnixManager, LargeDataGoesInlineUntilABinaryConnectionExistsAndFramesNumberFromZero) {
  auto pair = Initialize();
  auto before = runtime_.Start(manager_->DataOrBinary(BytesOf(std::string(1 << 20, 'i'))));
  ASSERT_TRUE(Ready(before));
  auto inline_before = before.get();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(inline_before));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(inline_before).size(), 1u << 20);
  int client = ConnectUnix(pair.binary);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(AwaitCondition([&] { return manager_->free_binary_writers() == 1; }));
  auto big = runtime_.Start(manager_->DataOrBinary(BytesOf(std::string(4096, 'b'))));
  ASSERT_TRUE(Ready(big));
  auto answer = big.get();
  ASSERT_TRUE(std::holds_alternative<BinaryId>(answer));
  EXPECT_EQ(std::get<BinaryId>(answer).id, 0u);
  EXPECT_EQ(testing_support::ReadExactly(client, 16 + 4096), Frame(0, std::string(4096, 'b')));

  auto small = runtime_.Start(manager_->DataOrBinary(BytesOf(std::string(4095, 's'))));
  ASSERT_TRUE(Ready(small));
  auto inline_answer = small.get();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(inline_answer));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(inline_answer).size(), 4095u);

  auto next = runtime_.Start(manager_->SendBinary(BytesOf("zz")));
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), 1u);
  EXPECT_EQ(testing_support::ReadExactly(client, 18), Frame(1, "zz"));
  // The writer of a connection whose client has gone stays in the pool.
  ::close(client);
  EXPECT_TRUE(AwaitCondition([&] { return manager_->free_binary_writers() == 1; }));
}

// A side-channel write whose client has gone is warned about in the span of the call that sent it.
TEST_F(UnixManager, AFailedBinaryWriteIsWarnedInTheSpanOfItsCall) {
  namespace lg = ombrix::logging;
  std::signal(SIGPIPE, SIG_IGN);
  lg::testing::CapturedLog log(lg::CategoryLevel::Trace);
  auto pair = Initialize();
  int client = ConnectUnix(pair.binary);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(AwaitCondition([&] { return manager_->free_binary_writers() == 1; }));
  ::close(client);
  std::optional<lg::Span> call(std::in_place, lg::Level::Trace, "ombrix::-grpc::streaming_read", "ombrix::grpc_stdio_server");
  auto sent = runtime_.Start(
      ombrix::lifecycle::InSpan(std::move(call), manager_->SendBinary(BytesOf(std::string(1 << 22, 'x')))));
  ASSERT_TRUE(Ready(sent));
  const std::initializer_list<std::string_view> warning = {"WARN ombrix::grpc_stdio_server", "ombrix::-grpc::streaming_read",
                                                            "Failed to send binary data: "};
  ASSERT_TRUE(log.Await(warning)) << log.Text();
  const std::string line = log.LinesWith(warning).front();
  EXPECT_TRUE(line.find("Broken pipe (os error 32)") != std::string::npos ||
              line.find("Connection reset by peer (os error 104)") != std::string::npos)
      << line;
  // The sender's last step gives the writer back: after it, nothing of it logs into this test's log.
  EXPECT_TRUE(AwaitCondition([&] { return manager_->free_binary_writers() == 1; }));
}

TEST_F(UnixManager, StandardStreamsComeFirstThenListenerConnectionsUntilShutdown) {
  auto incoming = manager_->Incoming();
  auto next = [&] { return runtime_.Start(incoming->Next()); };
  auto first = next();
  ASSERT_TRUE(Ready(first));
  auto stdio = first.get();
  ASSERT_TRUE(stdio);
  EXPECT_EQ(stdio->DebugName(), "Stdio");

  auto second = next();
  EXPECT_FALSE(Ready(second, 0ms));  // no listener yet: it gets the listener's connection
  auto pair = Initialize();
  int client = ConnectUnix(pair.grpc);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Ready(second));
  auto unix_connection = second.get();
  ASSERT_TRUE(unix_connection);
  EXPECT_EQ(unix_connection->DebugName(), "UnixStream unix " + pair.grpc + ", peer: (unnamed)");

  shutdown_.MarkShuttingDown();
  int late = ConnectUnix(pair.grpc);
  auto after = next();
  ASSERT_TRUE(Ready(after));
  EXPECT_EQ(after.get(), nullptr);
  ::close(client);
  if (late >= 0) ::close(late);
}

TEST_F(UnixManager, EveryTakeOfAConnectionIsTracedInItsSpanWithItsResult) {
  namespace lg = ombrix::logging;
  std::optional<lg::testing::CapturedLog> log(std::in_place, lg::CategoryLevel::Trace);
  auto incoming = manager_->Incoming();
  auto next = [&] { return runtime_.Start(incoming->Next()); };
  auto first = next();
  ASSERT_TRUE(Ready(first));
  auto stdio = first.get();
  auto second = next();
  EXPECT_FALSE(Ready(second, 0ms));
  auto pair = Initialize();
  int client = ConnectUnix(pair.grpc);
  ASSERT_TRUE(Ready(second));
  auto unix_connection = second.get();
  shutdown_.MarkShuttingDown();
  auto after = next();
  ASSERT_TRUE(Ready(after));
  auto lines = log->Lines();
  log.reset();
  ::close(client);

  std::vector<std::string> returns;
  bool initialized_in_span = false;
  for (const auto& line : lines) {
    if (line.find("ombrix::-conn_mgr::initialize_unix_sockets") != std::string::npos &&
        line.find("return=") != std::string::npos)
      initialized_in_span = true;
    const std::string prefix = "TRACE ombrix::multi_transport_server ombrix::-conn_mgr::poll_next";
    auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    auto value = line.find("return=", at);
    ASSERT_NE(value, std::string::npos) << line;
    returns.push_back(line.substr(value + 7, line.find_last_not_of('\n') - value - 6));
  }
  EXPECT_TRUE(initialized_in_span);
  ASSERT_EQ(returns.size(), 4u);
  EXPECT_EQ(returns[0], "Ready(Some(Stdio))");
  EXPECT_EQ(returns[1], "Pending");
  EXPECT_NE(returns[2].find("Ready(Some(UnixStream unix " + pair.grpc), std::string::npos) << returns[2];
  EXPECT_EQ(returns[3], "Ready(None)");
}

// ---- virtual-socket set-up over a stand-in binder ----

// Binds Unix-domain listeners as the "virtual socket" family, numbering their ports from 1000; the
// attempts named in `failing` (counted from 0) fail as a kernel without the family would.
struct FakeVsock {
  explicit FakeVsock(std::string dir, std::set<int> failing = {}) : dir(std::move(dir)), failing(std::move(failing)) {}
  GenericAcceptor Bind(const asio::any_io_executor& executor, std::uint32_t& port) {
    int attempt = attempts++;
    if (failing.count(attempt)) throw std::system_error(ENODEV, std::generic_category(), "bind");
    port = next_port++;
    asio::local::stream_protocol::endpoint endpoint(dir + "/" + std::to_string(port));
    GenericAcceptor acceptor(executor, asio::generic::stream_protocol(AF_UNIX, 0));
    acceptor.bind(asio::generic::stream_protocol::endpoint(endpoint.data(), endpoint.size()));
    acceptor.listen();
    return acceptor;
  }
  ConnectionManagerOptions Options() {
    ConnectionManagerOptions options;
    options.bind_vsock = [this](const asio::any_io_executor& ex, std::uint32_t& port) { return Bind(ex, port); };
    return options;
  }
  std::string dir;
  std::set<int> failing;
  std::atomic<std::uint32_t> next_port{1000};
  std::atomic<int> attempts{0};
};

TEST(VsockManager, ListenersAreBoundOnceAndAFailedBinaryListenerIsRetried) {
  Runtime runtime;
  TempDir dir;
  FakeVsock fake(dir.path(), {0, 2});  // the first gRPC bind, then the first binary bind fail
  auto shutdown = ShutdownSignal::Create();
  ConnectionManager manager(runtime.executor(), shutdown, fake.Options());

  EXPECT_THROW(manager.InitializeVirtualSockets(), std::system_error);  // nothing installed
  auto partial = manager.InitializeVirtualSockets();
  EXPECT_FALSE(partial.binary.has_value());
  EXPECT_EQ(DebugString(partial), "TransportPair { grpc: " + std::to_string(partial.grpc) + ", binary: None }");
  auto full = manager.InitializeVirtualSockets();  // binds only the binary listener
  EXPECT_EQ(full.grpc, partial.grpc);
  ASSERT_TRUE(full.binary.has_value());
  EXPECT_EQ(fake.attempts.load(), 4);
  auto same = manager.InitializeVirtualSockets();
  EXPECT_EQ(same.binary, full.binary);
  EXPECT_EQ(fake.attempts.load(), 4);

  // The binary listener's connections feed the binary side channel, the gRPC listener's the stream
  // of incoming connections.
  int binary = ConnectUnix(dir / std::to_string(*full.binary));
  ASSERT_GE(binary, 0);
  testing_support::WriteAllTo(binary, Frame(3, "over vsock"));
  auto received = runtime.Start(manager.ReceiveBinary(3));
  ASSERT_TRUE(Ready(received));
  EXPECT_EQ(**received.get(), "over vsock");
  ::close(binary);
  shutdown.MarkShuttingDown();
}

TEST(VsockManager, ConcurrentFirstCallsAnswerTheSamePorts) {
  Runtime runtime;
  TempDir dir;
  FakeVsock fake(dir.path());
  auto shutdown = ShutdownSignal::Create();
  ConnectionManager manager(runtime.executor(), shutdown, fake.Options());
  std::vector<std::future<VsockTransportPair>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return manager.InitializeVirtualSockets(); }));
  auto first = calls[0].get();
  for (std::size_t i = 1; i < calls.size(); ++i) {
    auto pair = calls[i].get();
    EXPECT_EQ(pair.grpc, first.grpc);
    EXPECT_EQ(pair.binary, first.binary);
  }
  shutdown.MarkShuttingDown();
}

TEST(VsockManager, RealVirtualSocketsWhereTheKernelHasThem) {
  int probe = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no vsock support on this machine";
  ::close(probe);
  Runtime runtime;
  auto shutdown = ShutdownSignal::Create();
  ConnectionManager manager(runtime.executor(), shutdown);
  VsockTransportPair pair;
  try {
    pair = manager.InitializeVirtualSockets();
  } catch (const std::system_error& error) {
    GTEST_SKIP() << "vsock listeners cannot be bound here: " << error.what();
  }
  EXPECT_NE(pair.grpc, 0u);
  auto again = manager.InitializeVirtualSockets();
  EXPECT_EQ(again.grpc, pair.grpc);
  EXPECT_EQ(again.binary, pair.binary);
  shutdown.MarkShuttingDown();
}

}  // namespace
