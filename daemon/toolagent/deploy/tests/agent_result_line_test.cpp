// The agent's result line: current and legacy payloads read strictly, everything else refused, and the
// token kept out of text forms and logs.
#include "applib/logger/recording_logger.h"
#include "daemon/openssh/impl/output_dump.h"
#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/toolagent/deploy/connection_details.h"
#include "daemon/toolagent/deploy/deployer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace app::daemon::agent::deploy {
namespace {

const std::string kTcpRpc = R"({"type":"tcp","address":"127.0.0.1","port":4001})";
const std::string kTcpRest = R"({"type":"tcp","address":"127.0.0.1","port":4002})";

std::string resultLine(const std::string& payload) { return "~RESULT: " + payload; }

class ResultLineTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(recorder_)); }
  void TearDown() override { handle_.reset(); }
  std::vector<std::string> warnings() { return recorder_->messages(app::logger::Level::WARN); }
  std::string everything() {
    std::lock_guard lock(recorder_->mutex);
    std::string all;
    for (const auto& record : recorder_->records) {
      all += record.message.value_or("") + "\n";
      if (record.cause) all += quill::util::MessageOf(record.cause) + "\n";
    }
    return all;
  }
  std::shared_ptr<app::logger::RecordingLogger> recorder_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

TEST_F(ResultLineTest, CurrentPayloadGivesDetailsAndTheInfoLineNamesBothAddresses) {
  AgentDeploymentOutputCallbacks callbacks("env-1", app::logger::Companion::instance());
  const auto details = callbacks.tryParseResult(resultLine(R"({"rpcListenOn":)" + kTcpRpc + R"(,"restListenOn":)" + kTcpRest +
                                                           R"(,"authToken":"SECRET-TOKEN"})"));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->rpcListenOn, DaemonListenOn(listen_on::Tcp{"127.0.0.1", 4001}));
  EXPECT_EQ(details->restListenOn, std::optional<DaemonListenOn>(listen_on::Tcp{"127.0.0.1", 4002}));
  EXPECT_EQ(details->authToken, std::optional<std::string>("SECRET-TOKEN"));
  EXPECT_EQ(recorder_->messages(app::logger::Level::INFO),
            std::vector<std::string>{"Agent listens on rpc: tcp://127.0.0.1:4001, rest: tcp://127.0.0.1:4002 -> exiting deploy process"});
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(toString(*details).find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(everything().find("SECRET-TOKEN"), std::string::npos);
}

TEST_F(ResultLineTest, LegacyPayloadWarnsTwiceAndHasNoRestAddress) {
  AgentDeploymentOutputCallbacks callbacks("env-1", app::logger::Companion::instance());
  const auto details = callbacks.tryParseResult(resultLine(R"({"listenOn":)" + kTcpRpc + R"(,"authToken":null})"));
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->restListenOn);
  EXPECT_FALSE(details->authToken);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Failed to decode connection details",
                                                   "Legacy connection to the agent. Connection: Tcp(address=127.0.0.1, port=4001)"}));
  EXPECT_EQ(recorder_->messages(app::logger::Level::INFO),
            std::vector<std::string>{"Agent listens on rpc: tcp://127.0.0.1:4001, rest: unavailable/legacy -> exiting deploy process"});
}

TEST_F(ResultLineTest, LinesAndPayloadsThatAreNoResult) {
  const std::string good = R"({"rpcListenOn":)" + kTcpRpc + R"(,"restListenOn":)" + kTcpRest + R"(,"authToken":"SECRET-TOKEN"})";
  // Lines that do not begin with the marker are no result lines and are logged as they are.
  for (const auto& line : {" ~RESULT: " + good, "~result: " + good, "~RESULT:" + good, good}) {
    EXPECT_FALSE(SharedDeployUtil::decodeDeployResult(line)) << line;
  }
  const std::vector<std::string> lines = {
      "~RESULT:    ",
      "~RESULT: not json",
      "~RESULT: {\"rpcListenOn\": SECRET-TOKEN",
      resultLine(R"({"rpcListenOn":)" + kTcpRpc + R"(,"restListenOn":null,"authToken":"SECRET-TOKEN"})"),
      resultLine(R"({"rpcListenOn":)" + kTcpRpc + R"(,"restListenOn":)" + kTcpRest + R"(})"),
      resultLine(R"({"rpcListenOn":)" + kTcpRpc + R"(,"restListenOn":)" + kTcpRest + R"(,"authToken":"SECRET-TOKEN","extra":1})"),
      resultLine(R"({"rpcListenOn":{"type":"TCP","address":"a","port":1},"restListenOn":null,"authToken":"SECRET-TOKEN"})"),
      resultLine(R"({"rpcListenOn":{"type":"unix","path":"/p"},"restListenOn":)" + kTcpRest + R"(,"authToken":"SECRET-TOKEN"})"),
      resultLine(R"({"rpcListenOn":{"address":"a","port":1},"restListenOn":)" + kTcpRest + R"(,"authToken":"SECRET-TOKEN"})"),
      resultLine(R"({"rpcListenOn":{"type":"tcp","address":"a","port":4294967296},"restListenOn":)" + kTcpRest +
                 R"(,"authToken":"SECRET-TOKEN"})"),
      resultLine(R"({"rpcListenOn":{"type":"tcp","address":"a","port":"1"},"restListenOn":)" + kTcpRest + R"(,"authToken":"SECRET-TOKEN"})"),
      resultLine(R"({"rpcListenOn":null,"restListenOn":)" + kTcpRest + R"(,"authToken":"SECRET-TOKEN"})"),
  };
  {
    std::lock_guard lock(recorder_->mutex);
    recorder_->records.clear();
  }
  for (const auto& line : lines) {
    EXPECT_FALSE(SharedDeployUtil::decodeDeployResult(line)) << line;
  }
  EXPECT_EQ(everything().find("SECRET-TOKEN"), std::string::npos) << everything();
}

TEST_F(ResultLineTest, AcceptedVariations) {
  const struct {
    std::string line;
    DaemonConnectionDetails expected;
  } cases[] = {
      {"~RESULT:      " + std::string(R"({"rpcListenOn":)") + kTcpRpc + R"(,"restListenOn":)" + kTcpRest + R"(,"authToken":"t"} trailing)",
       {listen_on::Tcp{"127.0.0.1", 4001}, listen_on::Tcp{"127.0.0.1", 4002}, "t"}},
      {resultLine(R"({"rpcListenOn":{"address":"::1","port":7,"type":"tcp"},"restListenOn":{"type":"uds","path":"/run/a.sock"},"authToken":null})"),
       {listen_on::Tcp{"::1", 7}, listen_on::Uds{"/run/a.sock"}, std::nullopt}},
      {resultLine(R"({"authToken":"t","restListenOn":{"type":"udp","address":"h","port":-1},"rpcListenOn":{"type":"uds","path":"x"}})"),
       {listen_on::Uds{"x"}, listen_on::Udp{"h", -1}, "t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedDeployUtil::decodeDeployResult(c.line), std::optional<DaemonConnectionDetails>(c.expected)) << c.line;
  }
}

TEST(ResultLineForms, PresentableAddressesTextFormsAndMask) {
  EXPECT_EQ(getPresentableAddress(listen_on::Uds{"/tmp/a"}), "uds:///tmp/a");
  EXPECT_EQ(getPresentableAddress(listen_on::Tcp{"::1", 80}), "tcp://::1:80");
  EXPECT_EQ(getPresentableAddress(listen_on::Udp{"h", 5}), "udp://h:5");
  EXPECT_EQ(toString(DaemonListenOn(listen_on::Uds{"/p"})), "Uds(path=/p)");
  EXPECT_EQ(toString(LegacyDaemonConnectionDetails{listen_on::Udp{"h", 1}, "tok"}),
            "LegacyDaemonConnectionDetails(listenOn=Udp(address=h, port=1), authToken=<hidden>)");
  EXPECT_EQ(toString(DaemonConnectionDetails{listen_on::Tcp{"h", 1}, std::nullopt, std::nullopt}),
            "DaemonConnectionDetails(rpcListenOn=Tcp(address=h, port=1), restListenOn=null, authToken=null)");
  EXPECT_EQ(SharedDeployUtil::hideAuthToken("~RESULT: {\"authToken\":\"x\"}"), "~RESULT: <hidden>");
  EXPECT_EQ(SharedDeployUtil::hideAuthToken("~RESULT:{\"authToken\":\"x\"}"), "~RESULT:{\"authToken\":\"x\"}");
  EXPECT_EQ(SharedDeployUtil::hideAuthToken("~DEBUG: x"), "~DEBUG: x");
  const DaemonConnectionDetails details{listen_on::Tcp{"h", 1}, listen_on::Uds{"/s"}, "tok"};
  EXPECT_EQ(SharedDeployUtil::decodeConnectionDetails(toJson(details)), std::optional<DaemonConnectionDetails>(details));
}

TEST_F(ResultLineTest, StructuredLogLinesGoToTheForwarderAndTheErrorPrefixNamesTheScript) {
  AgentDeploymentOutputCallbacks callbacks("env-7", app::logger::Companion::instance());
  quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> {
    co_await callbacks.handleCustomStdoutLine("{\"level\":\"INFO\"}");
    co_await callbacks.handleCustomStdoutLine(" {\"level\":\"INFO\"}");
    co_await callbacks.handleCustomStdoutLine("plain");
  });
  EXPECT_EQ(recorder_->messages(app::logger::Level::INFO), std::vector<std::string>{"env-7: {\"level\":\"INFO\"}"});
  auto& logging = *DaemonAgentDeploymentLoggingCallbacks::instance();
  EXPECT_EQ(logging.getLogMessagePrefix("E", "deploy_script"), "E deploy_script REMOTE-LOG: ");
  EXPECT_EQ(logging.getLogMessagePrefix("E", "a.b.run"), "E run REMOTE-LOG: ");
  EXPECT_TRUE(logging.tryLogFromStructuredLoggingOutput("not json", "E"));
  EXPECT_EQ(logging.maskLogLine("~RESULT: {\"authToken\":\"x\"}"), "~RESULT: <hidden>");
}

// On the pseudo-terminal road the result line arrives behind escape sequences; the dump still hides it.
TEST(ResultLineForms, TheDumpHidesAResultLineBehindEscapeSequences) {
  namespace rt = quill::runtime;
  using app::daemon::openssh::impl::OpenSshProcess;
  using app::daemon::openssh::impl::SshOutputDumpImpl;
  app::daemon::openssh::testing::TempDirectory logs("vmask");
  const std::string script =
      "t=tok-; printf '\\033[?25l\\033[2J\\033[H~RESULT: {\"authToken\":\"%s5150\"}\\r\\n' \"$t\"; printf '~DEBUG: kept\\n'";
  std::filesystem::path dumped;
  auto body = [&]() -> rt::Task<void> {
    auto scoped = [&](rt::Scope scope) -> rt::Task<void> {
      auto dump = std::make_shared<SshOutputDumpImpl>(logs.path(), [] { return std::chrono::system_clock::now(); }, scope);
      const std::vector<std::string> command{"sh", "-c", script};
      const app::daemon::openssh::impl::ProcessDescription description{command, {}, false};
      auto process = std::make_shared<OpenSshProcess>("id", command, nullptr, std::nullopt, description, std::nullopt, scope,
                                                      std::vector<std::string>{});
      auto handle = dump->dumpOutput(app::daemon::openssh::SshConnectionId{"pty"}, process, AgentDeploymentSshOutputDumpFilter::instance());
      co_await process->awaitFinished();
      co_await rt::Join(handle->job());
      dumped = handle->files()[1];
    };
    co_await rt::CoroutineScope(scoped);
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
  std::ifstream in(dumped);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("tok-5150"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("~RESULT: <hidden>\n~DEBUG: kept\n"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace app::daemon::agent::deploy
