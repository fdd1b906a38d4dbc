#include "ombrix/system/host_resolver.h"

#include <gtest/gtest.h>

namespace {

using ombrix::system::ResolveHost;
namespace ip = boost::asio::ip;

TEST(HostResolver, AddressesNeedNoLookUp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"::1", "::1"}, {"fe80::1", "fe80::1"}};
  for (const auto& [host, address] : cases) {
    const auto endpoints = ResolveHost(host, 4242);
    ASSERT_EQ(endpoints.size(), 1u) << host;
    EXPECT_EQ(endpoints[0].address().to_string(), address);
    EXPECT_EQ(endpoints[0].port(), 4242);
  }
}

// Port 0 is the listener's "any port".
TEST(HostResolver, LocalhostIsLoopbackWithThePort) {
  for (std::uint16_t port : {0, 80, 65535}) {
    const auto endpoints = ResolveHost("localhost", port);
    ASSERT_FALSE(endpoints.empty()) << port;
    for (const auto& endpoint : endpoints) {
      EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
      EXPECT_EQ(endpoint.port(), port);
    }
  }
}

TEST(HostResolver, AnUnusableNameFailsWithTheResolversText) {
  try {
    ResolveHost("bad..name", 80);
    FAIL() << "resolved";
  } catch (const ombrix::system::HostResolutionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not resolve bad..name: ", 0), 0u) << e.what();
  }
}

}  // namespace
