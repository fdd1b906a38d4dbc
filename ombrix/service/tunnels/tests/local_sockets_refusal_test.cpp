// The local-socket listen of a build whose host has none (Windows), chosen through the platform seam
// and run here on Linux: every place is refused at once with the fixed text, and nothing is bound or
// created.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <filesystem>

#include "ombrix/service/tunnels/platform/local_sockets.h"
#include "ombrix/service/tunnels/unix_sockets.h"

namespace {

namespace fs = std::filesystem;
namespace tunnels = ombrix::service::tunnels;
using tunnels::platform::HostSystem;

TEST(LocalSocketsRefusal, OnlyAHostWithoutLocalSocketsRefuses) {
  EXPECT_FALSE(tunnels::platform::LocalSocketsRefusal(HostSystem::kUnix));
  auto refused = tunnels::platform::LocalSocketsRefusal(HostSystem::kWindows);
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->what(), "unix sockets are not supported on Windows");
  EXPECT_EQ(refused->error_number(), EOPNOTSUPP);
  EXPECT_EQ(tunnels::platform::kThisHost, HostSystem::kUnix);
}

TEST(LocalSocketsRefusal, EveryPlaceIsRefusedAndNothingIsCreated) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("refused-sockets-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto registry = std::make_shared<tunnels::UnixSocketRegistry>(HostSystem::kWindows);
  const tunnels::UnixSocketPlace places[] = {
      tunnels::FixedPath{(dir / "fixed.sock").string()},
      tunnels::TemporaryPath{dir.string(), "tmp-", ".sock"},
      tunnels::FixedPath{std::string("\0abstract-refused", 17)},
      tunnels::FixedPath{""},
  };
  boost::asio::io_context context;
  for (const auto& place : places) {
    SCOPED_TRACE(tunnels::PlaceText(place));
    auto answer = boost::asio::co_spawn(context, registry->Listen(place), boost::asio::use_future);
    context.restart();
    context.run();
    auto outcome = answer.get();
    const auto* failure = std::get_if<ombrix::lifecycle::IoError>(&outcome);
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "unix sockets are not supported on Windows");
  }
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
