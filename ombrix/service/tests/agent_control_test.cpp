// The `ombrix` program's run-time controls and its ways of ending, driven over loopback TCP by a
// gRPC C++ client: LogLevel, the parent watch, and the stop after the last TLS client.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent_process.h"
#include "ombrix.grpc.pb.h"
#include "test_certs.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// `ombrix grpc-server` on 127.0.0.1, its port read from the JSON report.
class Agent {
 public:
  explicit Agent(std::vector<std::string> extra = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{"grpc-server", "--address", "127.0.0.1", "--json-output"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<AgentProcess>(args, in[0], out[1], OmbrixProgramPath());
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Agent() {
    ::close(stdin_);
    ::close(stdout_);
  }
  // The port from the report, after writing `stdin_bytes` (the TLS bootstrap); the self-check line
  // comes first.
  int Port(const std::string& stdin_bytes = "") {
    if (!stdin_bytes.empty()) WriteAllTo(stdin_, stdin_bytes);
    for (int line = 0; line < 3; ++line) {
      std::string text = ReadLine(stdout_);
      if (text.rfind("~OUTPUT: ", 0) == 0) return nlohmann::json::parse(text.substr(9)).at("remote_port").get<int>();
    }
    ADD_FAILURE() << "no port report\n" << process_->Log();
    return -1;
  }
  AgentProcess& process() { return *process_; }
  // Whether the log shows `text` by now: what a handler logs is written before its answer goes out.
  bool Logged(const std::string& text) { return process_->Log().find(text) != std::string::npos; }

 private:
  std::unique_ptr<AgentProcess> process_;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> PlainStub(int port) {
  return ombrix_grpc::OmbrixGrpc::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

grpc::Status Watch(ombrix_grpc::OmbrixGrpc::Stub& stub, std::int64_t pid) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  ombrix_grpc::ParentProcessToWatch request;
  request.set_pid(pid);
  ombrix_grpc::Nothing answer;
  return stub.SetParentProcessToWatch(&context, request, &answer);
}

// The global level and the grpc category's, whose debug lines show each connection's release.
grpc::Status SetGlobalLevel(ombrix_grpc::OmbrixGrpc::Stub& stub, ombrix_grpc::OmbrixLogLevel level) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  ombrix_grpc::LogLevelRequest request;
  request.set_global(level);
  request.set_grpc_log(level);
  ombrix_grpc::Nothing answer;
  return stub.LogLevel(&context, request, &answer);
}

// A process for the agent to watch; Die() kills and reaps it (an unreaped one still exists).
class Parent {
 public:
  Parent() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // never outlives a failed test
      for (;;) ::pause();
    }
  }
  ~Parent() { Die(); }
  pid_t pid() const { return pid_; }
  void Die() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(AgentControl, LogLevelChangesWhatTheRunningAgentWrites) {
  Agent agent;
  int port = agent.Port();
  ASSERT_GT(port, 0);
  auto stub = PlainStub(port);
  Parent parent;
  const std::string replaced = "replacing the existing parent-death watcher";
  ASSERT_TRUE(Watch(*stub, parent.pid()).ok()) << agent.process().Log();
  ASSERT_TRUE(Watch(*stub, parent.pid()).ok());
  EXPECT_FALSE(agent.Logged(replaced)) << "a debug event at the default level";
  ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Debug).ok());
  ASSERT_TRUE(Watch(*stub, parent.pid()).ok());
  EXPECT_TRUE(agent.Logged(replaced)) << agent.process().Log();
  // Back to Info: a further replacement is not written.
  ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Info).ok());
  const auto count = [&] {
    std::string log = agent.process().Log();
    std::size_t n = 0;
    for (auto at = log.find(replaced); at != std::string::npos; at = log.find(replaced, at + 1)) ++n;
    return n;
  };
  const std::size_t before = count();
  ASSERT_TRUE(Watch(*stub, parent.pid()).ok());
  EXPECT_EQ(count(), before);
  EXPECT_FALSE(agent.process().WaitFor(0ms).has_value());
}

// LogLevel runs in its method's span alone: the events of a call at Trace name that span once.
TEST(AgentControl, LogLevelRunsInTheSpanOfItsMethodOnly) {
  Agent agent;
  int port = agent.Port();
  ASSERT_GT(port, 0);
  auto stub = PlainStub(port);
  ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Trace).ok()) << agent.process().Log();
  ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Trace).ok());
  const std::string span = "ombrix::-grpc::log_level";
  std::vector<std::string> in_span;
  std::istringstream log(agent.process().Log());
  for (std::string line; std::getline(log, line);)
    if (line.find(span) != std::string::npos) in_span.push_back(line);
  ASSERT_FALSE(in_span.empty()) << agent.process().Log();
  for (const auto& line : in_span) {
    EXPECT_EQ(line.find(span), line.rfind(span)) << "the span twice: " << line;
    EXPECT_EQ(line.find("ombrix_service::grpc"), std::string::npos) << line;
  }
}

TEST(AgentControl, TheAgentExitsWhenItsWatchedParentDies) {
  Agent agent;
  int port = agent.Port();
  ASSERT_GT(port, 0);
  auto stub = PlainStub(port);
  Parent parent;
  ASSERT_TRUE(Watch(*stub, parent.pid()).ok());
  // Values that name no single process change nothing: the parent's watch stays and ends the agent
  // below (a watch of -1, every process, would never see a death).
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-4711}, std::int64_t{1} << 40})
    ASSERT_TRUE(Watch(*stub, pid).ok()) << pid << agent.process().Log();
  // The answer comes after the first check, which found the parent alive: the agent goes on serving.
  EXPECT_FALSE(agent.Logged("parent process died")) << agent.process().Log();
  ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Info).ok());
  EXPECT_FALSE(agent.process().WaitFor(0ms).has_value()) << "ended while its parent lives";
  parent.Die();
  // The next check comes within one period, then the idle connection drains; the client is still
  // connected over plain TCP, which is never counted.
  EXPECT_EQ(agent.process().WaitFor(30s), 0) << agent.process().Log();
  EXPECT_TRUE(agent.Logged("the watched parent process died and no client is connected, shutting down"));
}

TEST(AgentControl, AParentAlreadyGoneStopsTheAgentAtTheFirstCheck) {
  Agent agent;
  int port = agent.Port();
  ASSERT_GT(port, 0);
  Parent parent;
  const pid_t gone = parent.pid();
  parent.Die();
  ASSERT_TRUE(Watch(*PlainStub(port), gone).ok());
  // The first check is made before the answer, well before the five-second period.
  EXPECT_TRUE(agent.Logged("the watched parent process died and no client is connected, shutting down"))
      << agent.process().Log();
  EXPECT_EQ(agent.process().WaitFor(30s), 0) << agent.process().Log();
}

class TlsAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::Create()); }
  static void TearDownTestSuite() { delete pki_; }
  static std::string Bootstrap() { return pki_->server_pem + pki_->server_key + pki_->ca_pem; }
  static std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> Stub(int port, std::shared_ptr<grpc::Channel>& channel) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = pki_->ca_pem;
    options.pem_cert_chain = pki_->client_pem;
    options.pem_private_key = pki_->client_key;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel("localhost:" + std::to_string(port), grpc::SslCredentials(options), args);
    return ombrix_grpc::OmbrixGrpc::NewStub(channel);
  }
  static TestPki* pki_;
};
TestPki* TlsAgent::pki_ = nullptr;

// Logged at debug level by the agent as the last step before it releases a connection.
constexpr char kConnectionClosed[] = "connection closed";

TEST_F(TlsAgent, TheOnlyClientLeavingEndsTheAgentButAPlainClientNeverCounts) {
  {
    Agent agent({"--use-tls"});
    int port = agent.Port(Bootstrap());
    ASSERT_GT(port, 0);
    std::shared_ptr<grpc::Channel> channel;
    auto stub = Stub(port, channel);
    ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Info).ok()) << agent.process().Log();
    ASSERT_TRUE(SetGlobalLevel(*stub, ombrix_grpc::Info).ok()) << "the agent goes on while its client is there";
    stub.reset();
    channel.reset();
    EXPECT_EQ(agent.process().WaitFor(30s), 0) << agent.process().Log();
  }
  {
    Agent agent;
    int port = agent.Port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(SetGlobalLevel(*PlainStub(port), ombrix_grpc::Debug).ok());
    // Once the plain client's connection has been released, a further client is still served.
    ASSERT_TRUE(agent.process().AwaitLog(kConnectionClosed)) << agent.process().Log();
    EXPECT_TRUE(SetGlobalLevel(*PlainStub(port), ombrix_grpc::Info).ok()) << agent.process().Log();
    EXPECT_FALSE(agent.process().WaitFor(0ms).has_value()) << agent.process().Log();
  }
}

TEST_F(TlsAgent, WithClientsConnectedADeadParentStopsTheAgentAtTheLastDisconnect) {
  Agent agent({"--use-tls", "--no-shutdown-on-disconnect"});
  int port = agent.Port(Bootstrap());
  ASSERT_GT(port, 0);
  std::shared_ptr<grpc::Channel> first_channel, second_channel;
  auto first = Stub(port, first_channel);
  auto second = Stub(port, second_channel);
  ASSERT_TRUE(SetGlobalLevel(*second, ombrix_grpc::Debug).ok()) << agent.process().Log();
  Parent parent;
  ASSERT_TRUE(Watch(*first, parent.pid()).ok());
  parent.Die();
  EXPECT_TRUE(agent.process().AwaitLog("Ombrix will shut down once its clients disconnect")) << agent.process().Log();
  first.reset();
  first_channel.reset();
  // The first client's connection released, the agent still answers the second.
  ASSERT_TRUE(agent.process().AwaitLog(kConnectionClosed)) << agent.process().Log();
  EXPECT_TRUE(SetGlobalLevel(*second, ombrix_grpc::Info).ok()) << "ended while a client remained";
  second.reset();
  second_channel.reset();
  EXPECT_EQ(agent.process().WaitFor(30s), 0) << agent.process().Log();
}

}  // namespace
