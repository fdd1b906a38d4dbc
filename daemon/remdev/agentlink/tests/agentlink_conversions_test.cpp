// Connection settings made for an SSH environment, and the loopback SOCKS proxy of a deployed agent.

#include "daemon/remdev/agentlink/conversions.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server {
namespace {

TEST(RemDevConversions, ConnectionInfoOfAnEnvironment) {
  const auto bare = RemDevConversionFuncs::toConnectionInfo("box", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  app::daemon::openssh::ConnectionInfo expected;
  expected.host = "box";
  expected.shouldUseSystemConfiguration = true;
  expected.shouldUseSystemSshAgent = true;
  expected.shouldAskForPassword = true;
  EXPECT_EQ(bare, expected);

  const auto full = RemDevConversionFuncs::toConnectionInfo("box", "dev", 2222, std::vector<std::string>{"/k"}, 15000, "/opt/ssh");
  expected.userName = "dev";
  expected.port = 2222;
  expected.privateKeyPaths = std::vector<std::string>{"/k"};
  expected.connectionTimeoutMillis = 15000;
  expected.sshExecutablePath = "/opt/ssh";
  EXPECT_EQ(full, expected);
}

TEST(RemDevConversions, LoopbackProxyIsTheIpv4Loopback) {
  const auto proxy = RemDevConversionFuncs::createLoopbackProxy(40123);
  EXPECT_EQ(proxy.host, "127.0.0.1");
  EXPECT_EQ(RemDevConversionFuncs::getSocksPort(proxy), 40123);
  EXPECT_EQ(RemDevConversionFuncs::getSocksPort(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
