// Unix-domain listeners: owner-only socket files, the peer's uid, gRPC served on accepted clients.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrix.pb.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/unix_listener.h"
#include "raw_h2_client.h"
#include "runtime_fixture.h"
#include "test_service.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::transport;
using namespace std::chrono_literals;

using testing_support::TempDir;

TEST(UnixListener, SocketFileIsOwnerOnlyEvenUnderAPermissiveUmask) {
  asio::io_context io;
  TempDir dir;
  // With the umask cleared, the system removes no permission bits by itself, so the 0600 checked
  // below has to come from the listener's own code. The umask belongs to the whole process, hence
  // the restore right after the bind.
  mode_t previous = ::umask(0);
  auto listener = BindOwnerOnlyUnixListener(io.get_executor(), dir / "grpc");
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "grpc").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UnixListener, ExistingFilesAndLongPathsAreRefused) {
  asio::io_context io;
  TempDir dir;
  { std::ofstream(dir / "taken") << "x"; }
  try {
    BindOwnerOnlyUnixListener(io.get_executor(), dir / "taken");
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  // A file name of 120 characters alone exceeds the 108 bytes that sun_path holds on Linux,
  // whatever the length of the temporary directory's path.
  std::string long_path = dir.path() + "/" + std::string(120, 'n');
  try {
    BindOwnerOnlyUnixListener(io.get_executor(), long_path);
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("path must be shorter than SUN_LEN"), std::string::npos);
  }
}

TEST(UnixListener, PeersOfTheOwnUserAreServedOthersAreNot) {
  asio::io_context io;
  // Keeps io.run() on the runner thread from returning before the first coroutine is spawned and
  // between the two rounds.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  TempDir dir;
  auto shutdown = ShutdownSignal::Create();
  ombrix::service::OmbrixGrpcServer server;
  testing_service::BindTestMethods(server);
  ombrix_grpc::TestRequest request;
  request.set_request_data("unix");
  for (bool own_user : {true, false}) {
    std::string path = dir / (own_user ? "own" : "foreign");
    // The client lives in this process and so connects with geteuid(). Asking for geteuid() + 1
    // makes the same client a foreign user without a second account.
    auto incoming = std::make_shared<std::unique_ptr<ConnectionSource>>(MakeUnixConnectionSource(
        BindOwnerOnlyUnixListener(io.get_executor(), path), own_user ? ::geteuid() : ::geteuid() + 1));
    // Each round has its own signal, so ending the first server does not end the second.
    auto local_shutdown = ShutdownSignal::Create();
    auto serving = asio::co_spawn(io, ServeConnections(**incoming, server.AsCallHandler(), local_shutdown),
                                  asio::use_future);
    {
      // The client's scope closes before the shutdown is marked, so its connection is gone by the
      // time the server is asked to end.
      testing_support::RawH2Client client(testing_support::ConnectUnix(path));
      auto response = client.Call("/ombrix_grpc.OmbrixGrpc/Test", testing_support::Frame(request.SerializeAsString()),
                                  {}, own_user ? 10s : 1s);
      if (own_user) {
        EXPECT_EQ(response.GrpcStatus(), "0");
      } else {
        // A foreign peer is cut off at the connection: it gets no gRPC status at all, not even an
        // error status.
        EXPECT_TRUE(client.connection_closed());
        EXPECT_EQ(response.GrpcStatus(), "");
      }
    }
    local_shutdown.MarkShuttingDown();
    EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
  }
  // The runner thread uses io by reference, so it must be stopped and joined before io is
  // destroyed.
  guard.reset();
  io.stop();
  runner.join();
}

}  // namespace
