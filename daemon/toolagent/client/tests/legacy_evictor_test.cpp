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

// The evictors below are given this version twice. An agent that says "3.11.0.89454" in its hello
// is found compatible, while one that says "3.10" is asked to update itself.
const handshake::AgentHandshakeVersionNumber kVersion{0, "20231108", "3.11.0.89454"};
const std::string kDeny = R"({"type":"update_deny"})";
// Builds the old agent's answer to the client hello. The version is the one part that varies; the
// number stays 0, and one concurrent connection is listed with support for them switched off.
std::string Hello(const std::string& version) {
  return R"({"type":"server_hello","version":{"number":0,"date":"d","agentVersion":")" + version +
         R"("},"capabilities":{"concurrentConnectionsCapability":{"concurrentConnections":[{"identity":"x"}],"concurrentConnectionsSupport":false}}})";
}

// An exception from the evictor would come out of this call and fail the test, so the failure
// cases below also show that the evictor logs its failures instead of throwing them.
void Evict(RpcHandshakeLegacyAgentEvictor& evictor, const AgentConnection& connection) {
  quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> { co_await evictor.requestLegacyAgentQuit(connection); });
}

TEST(LegacyAgentEviction, TokenFirstThenTheHandshakeAndQuit) {
  const std::string token = "s3cret";
  // The token goes out with no frame around it, so the agent needs its length, 6 bytes here, to
  // tell where it ends and the client hello begins.
  ScriptedOldAgent agent({Hello("3.10"), kDeny}, token.size());
  auto logger = std::make_shared<CapturingLogger>();
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion});
  // The first endpoint has port 1 and the scripted agent listens on the second, so the test passes
  // only if the evictor connects to the second.
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", agent.port()}, shared::SecretText{token}, std::nullopt, {}});
  EXPECT_EQ(agent.greeting(), token);
  // Three messages meet two scripted replies: the client hello gets the 3.10 hello, the update
  // request gets the denial, and the quit that follows gets no answer.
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
  // Names under ".invalid" never resolve, so a lookup on this side would fail before the proxy was
  // asked. Port 9999 is not the agent's either: the proxy was built with the real port, so the
  // exchange works although the requested address leads nowhere.
  Evict(evictor, AgentConnection{{"old-agent.invalid", 1}, AgentEndpoint{"old-agent.invalid", 9999}, shared::SecretText{"t"},
                                 SocksProxy{"127.0.0.1", proxy.port()}, {}});
  // The proxy must have been asked once, for the name and port exactly as the connection gave
  // them.
  ASSERT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(proxy.connects()[0].host, "old-agent.invalid");
  EXPECT_EQ(proxy.connects()[0].port, 9999);
  // The agent's hello carries the same version text as kVersion, so the handshake ends at once as
  // compatible, with no update request. An empty log would make at(0) throw and fail the test.
  EXPECT_THAT(logger->messages().at(0), testing::HasSubstr("finished: Compatible("));
}

TEST(LegacyAgentEviction, NothingToEvictAndFailuresOnlyLog) {
  auto logger = std::make_shared<CapturingLogger>();
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion});
  // The second field, the RPC endpoint, is empty, so there is nothing to connect to and the
  // evictor only logs that it skips.
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, std::nullopt, std::nullopt, std::nullopt, {}});
  // The inner block destroys the agent and so frees its port, which leaves a number that was in
  // use a moment ago but has no listener behind it.
  uint16_t closedPort;
  {
    ScriptedOldAgent gone({});
    closedPort = gone.port();
  }
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", closedPort}, std::nullopt, std::nullopt, {}});
  // A token is never sent over the network in the clear: a remote host without a proxy is skipped.
  Evict(evictor, AgentConnection{{"10.1.2.3", 1}, AgentEndpoint{"10.1.2.3", 7}, shared::SecretText{"t"}, std::nullopt, {}});
  // Evict blocks until its eviction is over, so the three lines stand in the order of the three
  // calls.
  const auto lines = logger->messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "No RPC endpoint available for legacy agent eviction; skipping");
  EXPECT_EQ(lines[1], "Legacy agent eviction over RPC failed; forceful redeploy will proceed anyway");
  EXPECT_THAT(lines[2], testing::HasSubstr("10.1.2.3"));
}

// An agent that takes the connection and never answers: the read time-out ends the exchange.
TEST(LegacyAgentEviction, ASilentAgentEndsByTheReadTimeOut) {
  ScriptedOldAgent silent({});
  auto logger = std::make_shared<CapturingLogger>();
  // The first limit is for one read, the second for the whole exchange. At 200 milliseconds
  // against 5 minutes, the read limit is the one that ends this eviction.
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion}, {std::chrono::milliseconds(200), std::chrono::minutes(5)});
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", silent.port()}, std::nullopt, std::nullopt, {}});
  ASSERT_EQ(silent.received().size(), 1u);
  EXPECT_TRUE(silent.received()[0].starts_with(R"({"type":"client_hello")"));
  // The message is the same for a refused connection and for a time-out, so the cause is read too,
  // to show which of the limits struck.
  const auto lines = logger->withCauses();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("WARN Legacy agent eviction over RPC failed; forceful redeploy will proceed anyway"));
  EXPECT_THAT(lines[0], testing::HasSubstr("Read timed out"));
}

// The whole exchange has a limit of its own, below which an agent that trickles can keep it going.
TEST(LegacyAgentEviction, TheExchangeEndsByItsOwnLimit) {
  ScriptedOldAgent silent({});
  auto logger = std::make_shared<CapturingLogger>();
  // The limits are the other way round from the test above: a read may take an hour, so only the
  // 200 milliseconds for the whole exchange can end it.
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion}, {std::chrono::hours(1), std::chrono::milliseconds(200)});
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", silent.port()}, std::nullopt, std::nullopt, {}});
  EXPECT_EQ(silent.received().size(), 1u) << "the socket is closed";
  const auto lines = logger->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Legacy agent eviction over RPC failed; forceful redeploy will proceed anyway");
}

// A cancelled caller closes the socket and returns without waiting for the agent, and logs nothing.
TEST(LegacyAgentEviction, ACancelledCallerClosesTheSocketAndReturns) {
  ScriptedOldAgent silent({});
  auto logger = std::make_shared<CapturingLogger>();
  // Both limits are an hour, far beyond the 30 seconds the test waits, so neither can be what ends
  // the eviction.
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion}, {std::chrono::hours(1), std::chrono::hours(1)});
  const AgentConnection connection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", silent.port()}, std::nullopt, std::nullopt, {}};
  bool ended = false;
  quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> {
    auto scope = co_await quill::runtime::CurrentScope();
    auto evicting = [&]() -> quill::runtime::Task<void> { co_await evictor.requestLegacyAgentQuit(connection); };
    auto eviction = scope.Launch(evicting);
    // Waiting for the client hello makes the cancellation hit an eviction that is connected and
    // waiting for its answer, not one that has yet to start.
    auto helloArrived = [&]() -> quill::runtime::Task<void> {
      silent.awaitReceived(1);
      co_return;
    };
    // awaitReceived blocks its thread, so it runs on the blocking dispatcher and leaves the
    // default one free for the eviction.
    co_await quill::runtime::WithContext(quill::runtime::Context(quill::runtime::dispatchers::Blocking()), helloArrived);
    eviction->Cancel();
    // A failure guard only: the cancelled eviction returns at once.
    auto join = [eviction]() -> quill::runtime::Task<void> { co_await quill::runtime::Join(eviction); };
    ended = co_await quill::runtime::WithTimeoutOrNull(std::chrono::seconds(30), join);
    // RunBlocking cannot return while the launched eviction runs. Hanging up on the agent's side
    // lets a stuck one end, so the test fails on the expectation below instead of hanging.
    if (!ended) silent.hangUp();
  }, quill::runtime::Context(quill::runtime::dispatchers::Default()));
  EXPECT_TRUE(ended) << "the cancelled eviction waited for the agent";
  EXPECT_EQ(silent.received().size(), 1u) << "the agent sees the socket closed";
  EXPECT_TRUE(logger->messages().empty());
}

TEST(LegacyAgentEviction, AnAgentThatRefusesTheTokenIsToldToAbort) {
  const std::string token = "wrong";
  // The refusal stands in the place of the server hello and is the only reply in the script.
  ScriptedOldAgent agent({"NAUTH go away"}, token.size());
  auto logger = std::make_shared<CapturingLogger>();
  RpcHandshakeLegacyAgentEvictor evictor(logger, {kVersion, kVersion});
  Evict(evictor, AgentConnection{{"127.0.0.1", 1}, AgentEndpoint{"127.0.0.1", agent.port()}, shared::SecretText{token}, std::nullopt, {}});
  // The client hello is already sent when the refusal is read, so the agent receives it as well;
  // the abort then takes the place of an update request or a quit.
  ASSERT_EQ(agent.received().size(), 2u);
  EXPECT_TRUE(agent.received()[0].starts_with(R"({"type":"client_hello")"));
  EXPECT_EQ(agent.received()[1], R"({"type":"abort"})");
  const auto lines = logger->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("Legacy agent eviction handshake finished: Completed(result=Error("));
  EXPECT_THAT(lines[0], testing::HasSubstr("Unauthorized connection to agent"));
}

}  // namespace
