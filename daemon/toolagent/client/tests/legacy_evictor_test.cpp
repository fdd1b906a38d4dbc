// The eviction of an older agent against a scripted old agent on a loopback port, directly and through
// a SOCKS5 proxy: the token first and unframed, the handshake lines, and the log lines.
#include "capturing_logger.h"
#include "daemon/endpoints/runtime/tests/tcp_peers.h"
#include "daemon/toolagent/client/legacy_evictor.h"
#include "daemon/toolagent/handshake/tests/scripted_old_agent.h"
#include "kernel/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::client;
namespace handshake = app::daemon::agent::handshake;
namespace shared = app::daemon::endpoints::runtime::shared;
using handshake::fakes::ScriptedOldAgent;

using capturing_logger::CapturingLogger;

const handshake::AgentHandshakeVersionNumber kVersion{0, "20231108", "3.11.0.89454"};
const std::string kDeny = R"({"type":"update_deny"})";
std::string Hello(const std::string& version) {
  return R"({"type":"server_hello","version":{"number":0,"date":"d","agentVersion":")" + version +
         R"("},"capabilities":{"concurrentConnectionsCapability":{"concurrentConnections":[{"identity":"x"}],"concurrentConnectionsSupport":false}}})";
}

void Evict(RpcHandshakeLegacyAgentEvictor& evictor, const AgentConnection& connection) {
  quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> { co_await evictor.requestLegacyAgentQuit(connection); });
}

TEST(LegacyAgentEviction, TokenFirstThenTheHandshakeAndQuit) {
  const std::string token = "s3cret";
  ScriptedOldAgent agent({Hello("3.10"), kDeny}, token.size());
  auto logger = std::make_shared<CapturingLogger>();
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion});
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", agent.port()}, shared::SecretText{token}, std::nullopt, {}});
  EXPECT_EQ(agent.greeting(), token);
  ASSERT_EQ(agent.received().size(), 3u);
  EXPECT_TRUE(agent.received()[0].starts_with(R"({"type":"client_hello")"));
  EXPECT_TRUE(agent.received()[1].starts_with(R"({"type":"update_yourself")"));
  EXPECT_EQ(agent.received()[2], R"({"type":"quit"})");
  const auto lines = logger->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("Legacy agent eviction handshake finished: Completed(result=ClientFailure("));
  EXPECT_THAT(lines[0], testing::HasSubstr("redeploy=true))"));
  EXPECT_THAT(lines[0], testing::Not(testing::HasSubstr(token)));
}

TEST(LegacyAgentEviction, ThroughTheSocksProxyTheHostNameGoesUnresolved) {
  ScriptedOldAgent agent({Hello("3.11.0.89454")});
  tcp_peers::LoopbackSocksProxy proxy(agent.port());
  auto logger = std::make_shared<CapturingLogger>();
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion});
  Evict(evictor, AgentConnection{{"old-agent.invalid", 1}, AgentEndpoint{"old-agent.invalid", 9999}, shared::SecretText{"t"},
                                 SocksProxy{"127.0.0.1", proxy.port()}, {}});
  ASSERT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(proxy.connects()[0].host, "old-agent.invalid");
  EXPECT_EQ(proxy.connects()[0].port, 9999);
  EXPECT_THAT(logger->messages().at(0), testing::HasSubstr("finished: Compatible("));
}

TEST(LegacyAgentEviction, NothingToEvictAndFailuresOnlyLog) {
  auto logger = std::make_shared<CapturingLogger>();
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion});
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, std::nullopt, std::nullopt, std::nullopt, {}});
  uint16_t closedPort;
  {
    ScriptedOldAgent gone({});
    closedPort = gone.port();
  }
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", closedPort}, std::nullopt, std::nullopt, {}});
  // A token is never sent over the network in the clear: a remote host without a proxy is skipped.
  Evict(evictor, AgentConnection{{"10.1.2.3", 1}, AgentEndpoint{"10.1.2.3", 7}, shared::SecretText{"t"}, std::nullopt, {}});
  const auto lines = logger->messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "No RPC endpoint available for legacy agent eviction; skipping");
  EXPECT_EQ(lines[1], "Legacy agent eviction over RPC failed; forceful redeploy will proceed anyway");
  EXPECT_THAT(lines[2], testing::HasSubstr("10.1.2.3"));
}

}  // namespace
