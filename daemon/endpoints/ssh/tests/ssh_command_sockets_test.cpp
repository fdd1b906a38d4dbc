// The system side of a command's sockets against a real client in this process: the peer check, the
// bytes both ways, how a read ends (the client's going away, its half-close, the daemon's stop, the
// shutdown) and the wake of a waiting accept from another thread. And the limit of a socket file to
// its owner.

#include "daemon/endpoints/ssh/platform/command_sockets.h"
#include "applib/logger/recording_logger.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/endpoints/ssh/process_sockets.h"
#include "kernel/runtime/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace app::daemon::endpoints::ssh::platform {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using Peer = boost::asio::local::stream_protocol::socket;
using ClientPtr = std::shared_ptr<CommandClient>;

// Whether this system opens AF_UNIX stream sockets at all (Wine does not).
bool localSocketsOpen() {
  boost::asio::io_context io;
  Peer probe(io);
  boost::system::error_code error;
  probe.open(boost::asio::local::stream_protocol(), error);
  return !error;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Everything the client sends until readSome's end.
Task<std::string> readToEnd(CommandClient& client) {
  std::string out;
  std::vector<uint8_t> buffer(64);
  while (const size_t n = co_await client.readSome(buffer)) out.append(buffer.begin(), buffer.begin() + static_cast<long>(n));
  co_return out;
}

std::string peerRead(Peer& peer, size_t count) {
  std::string out(count, '\0');
  boost::system::error_code error;
  out.resize(boost::asio::read(peer, boost::asio::buffer(out), error));
  return out;
}

class CommandSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!localSocketsOpen()) GTEST_SKIP() << "this system opens no AF_UNIX socket, on which the command sockets listen";
    listener_ = CommandListener::open(path_);
    listener_->bind(path_);
  }

  // Runs body() on the default pool.
  void run(std::function<Task<void>()> body) { rt::RunBlocking(body, rt::Context(rt::dispatchers::Default())); }

  // A peer connected to the listener, and the listener's client of it.
  Task<ClientPtr> attach(Peer& peer) {
    peer.connect(boost::asio::local::stream_protocol::endpoint(path_.string()));
    co_return co_await listener_->accept();
  }

  app::daemon::testing::TempDir temp_{"vcs-"};
  const fs::path path_ = temp_.path() / "c0ffee00-io";
  boost::asio::io_context peers_;
  std::shared_ptr<CommandListener> listener_;
};

TEST_F(CommandSocketsTest, BytesPassBothWaysWithAClientOfTheOwnUser) {
  run([&]() -> Task<void> {
    Peer peer(peers_);
    const ClientPtr client = co_await attach(peer);
    EXPECT_TRUE(client->isOwnUser());
    boost::asio::write(peer, boost::asio::buffer(std::string("ping")));
    std::string got;
    std::vector<uint8_t> buffer(16);
    while (got.size() < 4) {
      const size_t n = co_await client->readSome(buffer);
      if (n == 0) break;
      got.append(buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(got, "ping");
    co_await client->write(bytesOf("pong"));
    EXPECT_EQ(peerRead(peer, 4), "pong");
  });
}

// What the client had sent is read in every case; whether the client still reads afterwards decides
// whether the command's input closes (it does) or stays open for the next client (it does not).
TEST_F(CommandSocketsTest, AReadEndsWithWhatTheClientSentAndTellsWhetherItStillReads) {
#ifdef _WIN32
  constexpr bool kHalfCloseSeen = false;  // Windows reports no read hang-up
#else
  constexpr bool kHalfCloseSeen = true;
#endif
  struct Case {
    std::string name;
    std::function<void(Peer&, CommandClient&)> end;
    bool stillReading;
  };
  const std::vector<Case> cases = {
      {"the client goes away", [](Peer& peer, CommandClient&) { peer.close(); }, false},
      {"the client ends its input", [](Peer& peer, CommandClient&) { peer.shutdown(Peer::shutdown_send); }, kHalfCloseSeen},
      {"the daemon stops reading", [](Peer&, CommandClient& client) { client.stopReading(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      Peer peer(peers_);
      const ClientPtr client = co_await attach(peer);
      boost::asio::write(peer, boost::asio::buffer(std::string("tail")));
      c.end(peer, *client);
      EXPECT_EQ(co_await readToEnd(*client), "tail");
      EXPECT_EQ(client->stillReading(), c.stillReading);
      if (c.stillReading) {  // the output still reaches it
        co_await client->write(bytesOf("more"));
        EXPECT_EQ(peerRead(peer, 4), "more");
      }
    });
  }
}

// The stop comes from another thread, before or while the read waits for a client that sends nothing.
TEST_F(CommandSocketsTest, AStopEndsAWaitingRead) {
  run([&]() -> Task<void> {
    Peer peer(peers_);
    const ClientPtr client = co_await attach(peer);
    std::string read = "unset";
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      const rt::JobPtr reader = scope.Launch([&]() -> Task<void> { read = co_await readToEnd(*client); });
      client->stopReading();
      co_await rt::Join(reader);
    });
    EXPECT_EQ(read, "");
    EXPECT_TRUE(client->stillReading());
  });
}

TEST_F(CommandSocketsTest, AShutdownEndsAWaitingReadAndTheClientReadsWhatWasQueuedThenTheEnd) {
  run([&]() -> Task<void> {
    Peer peer(peers_);
    const ClientPtr client = co_await attach(peer);
    std::string read = "unset";
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      const rt::JobPtr reader = scope.Launch([&]() -> Task<void> { read = co_await readToEnd(*client); });
      co_await client->write(bytesOf("last"));
      client->shutdown();
      co_await rt::Join(reader);
    });
    EXPECT_EQ(read, "");
    EXPECT_EQ(peerRead(peer, 5), "last");  // and then the end
  });
}

// The clean-up wakes the listener from another thread, whether or not an accept is waiting yet.
TEST_F(CommandSocketsTest, AWakeEndsAWaitingAcceptAndEveryLaterOne) {
  run([&]() -> Task<void> {
    ClientPtr accepted = std::make_shared<CommandClient>(nullptr);
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      const rt::JobPtr acceptor = scope.Launch([&]() -> Task<void> { accepted = co_await listener_->accept(); });
      listener_->wake();
      co_await rt::Join(acceptor);
    });
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(co_await listener_->accept(), nullptr);
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh::platform

namespace app::daemon::endpoints::ssh {
namespace {

namespace fs = std::filesystem;

// The limit to the owner: a plain debug line for Windows (whose file systems have no such permissions),
// the file untouched; on POSIX systems the mode made, and an error line for a file that is not there.
TEST(ProcessSocketPermissions, LimitedOnLinuxAndSaidToBeUnsupportedOnWindows) {
  const app::daemon::testing::TempDir root("psp-");
  const fs::path file = root.path() / "7-io";
  std::ofstream(file) << "";
  const fs::perms before = fs::status(file).permissions();
  auto log = std::make_shared<app::logger::RecordingLogger>();
  const auto handle = app::logger::Companion::instance()->setGlobalDelegate(log);

  ProcessSocketManagerFuncs::limitPermissions(file, app::os::Os::Windows);
  EXPECT_EQ(fs::status(file).permissions(), before);
  EXPECT_EQ(log->messages(app::logger::Level::DEBUG),
            std::vector<std::string>({"POSIX permissions are not supported on " + file.string()}));
  if (!app::os::isUnix()) return;  // the POSIX modes are not this file system's

  fs::permissions(file, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  ProcessSocketManagerFuncs::limitPermissions(file, app::os::Os::Linux);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(log->messages(app::logger::Level::ERROR).empty());

  ProcessSocketManagerFuncs::limitPermissions(root.path() / "absent", app::os::Os::Linux);
  EXPECT_EQ(log->messages(app::logger::Level::ERROR),
            std::vector<std::string>({"Unable to set socket permissions on " + (root.path() / "absent").string() + ":"}));
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
