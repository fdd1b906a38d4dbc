// The legacy probe against a scripted old agent on a loopback port: every state of the exchange, the
// lines the client sends, and the result.
#include "daemon/toolagent/handshake/handshake_procedure.h"
#include "daemon/toolagent/handshake/socket_lines.h"
#include "scripted_old_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::handshake;
using fakes::kCloseAfterRead;
using fakes::ScriptedOldAgent;
using quill::records::ValueText;

const AgentHandshakeVersionNumber kLocal{0, "20231108", "3.11.0.89454"};
const std::string kHello = R"({"type":"client_hello","version":{"number":0,"date":"20231108","agentVersion":"3.11.0.89454"},"capabilities":{}})";
const std::string kUpdate = R"({"type":"update_yourself","minimalVersion":{"number":0,"date":"20231108","agentVersion":"3.11.0.89454"}})";
const std::string kAbort = R"({"type":"abort"})";
const std::string kQuit = R"({"type":"quit"})";

std::string ServerHelloLine(const std::string& version, const std::string& connections = "[]", bool support = false, int number = 0) {
  return R"({"type":"server_hello","version":{"number":)" + std::to_string(number) + R"(,"date":"d","agentVersion":")" + version +
         R"("},"capabilities":{"concurrentConnectionsCapability":{"concurrentConnections":)" + connections +
         R"(,"concurrentConnectionsSupport":)" + (support ? "true" : "false") + "}}}";
}

class RecordingDecisions : public AgentHandshakeClientDecisions {
 public:
  explicit RecordingDecisions(bool answer) : answer_(answer) {}
  bool confirmConcurrentConnection(const std::string& identity) override {
    asked.push_back(identity);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  bool answer_;
};

struct Probe {
  AgentHandshakeProbeResult result;
  std::vector<std::string> sent;
  std::vector<std::string> asked;
};

Probe RunProbe(std::vector<std::string> replies, bool allowRedeploy = true, bool decision = true,
          AgentHandshakeVersionProvider provider = {kLocal, kLocal}) {
  ScriptedOldAgent agent(std::move(replies));
  AgentHandshakeProcedure procedure(provider, checker::Exact{});
  RecordingDecisions decisions(decision);
  std::optional<AgentHandshakeProbeResult> result;
  {
    auto stream = SocketLineStream::connect("127.0.0.1", agent.port(), std::chrono::milliseconds(5000));
    result = procedure.clientRedeployProbe(*stream, *stream, decisions, allowRedeploy);
  }
  return {*result, agent.received(), decisions.asked};
}

AgentHandshakeProbeResult Done(AgentHandshakeResult result) { return result::Completed{std::move(result)}; }
AgentHandshakeVersionNumber Remote(const std::string& version, int number = 0) { return {number, "d", version}; }

TEST(LegacyHandshakeProbe, ACompatibleAgentExchangesOneLineEachWay) {
  const auto probe = RunProbe({ServerHelloLine("3.11.0.89454")});
  EXPECT_EQ(probe.result, AgentHandshakeProbeResult(result::Compatible{kLocal, Remote("3.11.0.89454")}));
  EXPECT_EQ(probe.sent, std::vector<std::string>{kHello});
  EXPECT_EQ(ValueText(probe.result),
            "Compatible(localVersion=AgentHandshakeVersionNumber(number=0, date=20231108, agentVersion=3.11.0.89454), "
            "remoteVersion=AgentHandshakeVersionNumber(number=0, date=d, agentVersion=3.11.0.89454))");
}

TEST(LegacyHandshakeProbe, IncompatibleAgents) {
  const std::string other = ServerHelloLine("3.10");
  const std::string twoUsers = ServerHelloLine("3.10", R"([{"identity":"laptop"},{"identity":"desk"}])");
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool allowRedeploy;
    bool decision;
    AgentHandshakeProbeResult expected;
    std::vector<std::string> sent;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"deny, no redeploy", {other, R"({"type":"update_deny"})"}, false, true,
       Done(result::ClientFailure{kLocal, Remote("3.10"), false}), {kHello, kUpdate, kAbort}, {}},
      {"deny, nobody else", {other, R"({"type":"update_deny"})"}, true, false,
       Done(result::ClientFailure{kLocal, Remote("3.10"), true}), {kHello, kUpdate, kQuit}, {}},
      {"deny, others served and several allowed", {ServerHelloLine("3.10", R"([{"identity":"a"}])", true), R"({"type":"update_deny"})"},
       true, false, Done(result::ClientFailure{kLocal, Remote("3.10"), true}), {kHello, kUpdate, kQuit}, {}},
      {"deny, user says no", {twoUsers, R"({"type":"update_deny"})"}, true, false, Done(result::UserCancelled{}),
       {kHello, kUpdate, kAbort}, {"laptop"}},
      {"deny, user says yes", {twoUsers, R"({"type":"update_deny"})"}, true, true,
       Done(result::ClientFailure{kLocal, Remote("3.10"), true}), {kHello, kUpdate, kQuit}, {"laptop"}},
      {"will update", {other, R"({"type":"will_update"})"}, true, true, Done(result::ServerWillUpdate{}), {kHello, kUpdate}, {}},
  };
  for (const auto& c : cases) {
    const auto probe = RunProbe(c.replies, c.allowRedeploy, c.decision);
    EXPECT_EQ(probe.result, c.expected) << c.name << ": " << ValueText(probe.result);
    EXPECT_EQ(probe.sent, c.sent) << c.name;
    EXPECT_EQ(probe.asked, c.asked) << c.name;
  }
}

TEST(LegacyHandshakeProbe, HandshakeFailuresSendAbortAndBecomeErrors) {
  struct Case {
    std::vector<std::string> replies;
    std::string message;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {{R"({"type":"check_success"})"}, "Expected api version message, got: CheckSuccess", {kHello, kAbort}},
      {{kCloseAfterRead}, "Remote end finished connection", {kHello, kAbort}},
      {{"NAUTH go away"}, "Unauthorized connection to agent", {kHello, kAbort}},
      {{"not json at all {"}, "Invalid handshake message", {kHello, kAbort}},
      {{kAbort}, "Got unexpected ABORT message from remote side", {kHello, kAbort}},
      {{ServerHelloLine("3.10"), ServerHelloLine("3.10")}, "Expected version check reply, got: ServerHello(", {kHello, kUpdate, kAbort}},
      {{ServerHelloLine("3.10"), "]["}, "Invalid handshake message", {kHello, kUpdate, kAbort}},
  };
  for (const auto& c : cases) {
    const auto probe = RunProbe(c.replies);
    const auto* done = std::get_if<result::Completed>(&probe.result);
    ASSERT_NE(done, nullptr) << c.message;
    const auto* error = std::get_if<result::Error>(&done->result);
    ASSERT_NE(error, nullptr) << c.message << ": " << ValueText(probe.result);
    EXPECT_TRUE(error->errorMessage.starts_with(c.message)) << error->errorMessage;
    EXPECT_EQ(probe.sent, c.sent) << c.message;
  }
}

TEST(LegacyHandshakeProbe, NumberedVersionsCompareWithTheMinimalNumber) {
  const AgentHandshakeVersionProvider numbered{{4, "d", std::nullopt}, {10, "d", std::nullopt}};
  struct Case {
    int remote;
    AgentHandshakeVersionProvider provider;
    bool compatible;
  };
  const AgentHandshakeVersionProvider zeroMinimum{{4, "d", std::nullopt}, {0, "d", std::nullopt}};
  for (const Case& c : {Case{10, numbered, true}, Case{11, numbered, true}, Case{9, numbered, false},
                        Case{0, zeroMinimum, true}, Case{0, numbered, false}}) {
    const auto probe = RunProbe({ServerHelloLine("x", "[]", false, c.remote), R"({"type":"will_update"})"}, true, true, c.provider);
    EXPECT_EQ(std::holds_alternative<result::Compatible>(probe.result), c.compatible) << c.remote << " " << ValueText(probe.result);
  }
  AgentHandshakeProcedure procedure(numbered, checker::Exact{});
  EXPECT_EQ(&procedure.getUpdateMessage(), &procedure.getUpdateMessage());
  EXPECT_EQ(procedure.getUpdateMessage().minimalVersion.number, 10);
}

// A writer whose peer is gone: the abort cannot be sent, so the write's failure escapes.
class BrokenWriter : public HandshakeLineWriter {
 public:
  void write(std::string_view) override { throw quill::util::IOException("Broken pipe"); }
  void flush() override {}
};
class EmptyReader : public HandshakeLineReader {
 public:
  std::optional<std::string> readLine(std::size_t) override { return std::nullopt; }
};

TEST(LegacyHandshakeProbe, AFailedWriteEscapes) {
  AgentHandshakeProcedure procedure({kLocal, kLocal}, checker::Exact{});
  BrokenWriter writer;
  EmptyReader reader;
  AcceptRedeployDecisions decisions;
  EXPECT_THROW(procedure.clientRedeployProbe(reader, writer, decisions, true), quill::util::IOException);
}

}  // namespace
