// Which hosts count as loopback for the agent's token: only what names this machine's loopback
// interface, written as the connection details carry it.
#include "daemon/toolagent/client/agent_http.h"

#include <gtest/gtest.h>

namespace {

using app::daemon::agent::client::IsLoopbackHost;

TEST(LoopbackHost, OnlyTheLoopbackNamesAndAddressesCount) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},     {"127.0.0.1", true},  {"127.255.3.9", true}, {"::1", true},
      {"[::1]", true},         {"128.0.0.1", false}, {"126.255.255.255", false},
      {"127.1", false},        // not a full dotted address
      {"[::2]", false},        {"::ffff:127.0.0.1", false},  // a mapped address is no loopback of IPv6
      {"::1%1", false},        {"[::1", false},      {"", false},
      {"LOCALHOST", false},    {"example.invalid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
