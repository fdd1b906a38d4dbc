// Virtual-socket set-up on a build whose host has none (Windows), chosen through the platform seam and
// run here on Linux: every set-up fails at once with the fixed text (which the method answers as its
// error), nothing is bound, and the failure is logged at info level.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/transport/connection_manager.h"
#include "runtime_fixture.h"

namespace {

namespace lg = ombrix::logging;
using lg::testing::CapturedLog;
using namespace ombrix::transport;
using testing_support::Runtime;

struct RefusingHost {
  ConnectionManagerOptions Options() {
    ConnectionManagerOptions options;
    options.refuse_virtual_sockets = true;
    options.bind_vsock = [this](const boost::asio::any_io_executor&, std::uint32_t&) -> GenericAcceptor {
      ++binds;
      throw std::system_error(ENODEV, std::generic_category(), "bind");
    };
    return options;
  }
  std::atomic<int> binds{0};
};

TEST(VirtualSocketsRefusal, EverySetUpFailsAtOnceWithTheFixedTextAndBindsNothing) {
#ifdef _WIN32
  EXPECT_TRUE(platform::kVirtualSocketsRefused);  // the Windows build has none
#else
  EXPECT_FALSE(platform::kVirtualSocketsRefused);  // this Linux build has them
  EXPECT_FALSE(ConnectionManagerOptions().refuse_virtual_sockets);
#endif

  Runtime runtime;
  RefusingHost host;
  auto shutdown = ShutdownSignal::Create();
  ConnectionManager manager(runtime.executor(), shutdown, host.Options());
  CapturedLog log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      manager.InitializeVirtualSockets();
      ADD_FAILURE() << "set up on a host without virtual sockets";
    } catch (const std::system_error& error) {
      EXPECT_STREQ(error.what(), "Virtual sockets are not supported on this platform");
      EXPECT_EQ(error.code(), std::errc::operation_not_supported);
    }
  }
  EXPECT_EQ(host.binds.load(), 0);
  auto logged = log.LinesWith({"INFO ombrix::multi_transport_server", "ombrix::-conn_mgr::initialize_virtual_sockets",
                               "error=\"Virtual sockets are not supported on this platform\""});
  EXPECT_EQ(logged.size(), 2u) << log.Text();
  shutdown.MarkShuttingDown();
}

}  // namespace
