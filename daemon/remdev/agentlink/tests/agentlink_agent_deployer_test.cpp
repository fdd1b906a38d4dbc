// The deployer of one agent client over each outcome of the deploy engine: which failure it raises
// (retryable or fatal, with which message and cause), what becomes of the SSH process, when the old
// agent is asked to quit, and the stages it writes.

#include "applib/logger/recording_logger.h"
#include "daemon/remdev/agentlink/agent_deployer.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace deploy = app::daemon::agent::deploy;
namespace listen_on = deploy::listen_on;
using app::daemon::agent::client::FatalDeploymentFailure;
using app::daemon::agent::client::RetryableDeploymentFailure;

// An SSH process that only reports its forwarding port and records how it was closed.
class RecordedProcess final : public app::ssh::SshProcess {
 public:
  explicit RecordedProcess(std::optional<int32_t> port) : port_(port) {}
  rt::Task<int32_t> awaitFinished() override { co_return 0; }
  void close(bool force) override { closes.push_back(force); }
  rt::Task<void> closeInput() override { co_return; }
  void consumeInput(std::istream&) override {}
  void consumeInput(std::span<const uint8_t>) override {}
  std::optional<int32_t> getDynamicForwardingPort() const override { return port_; }
  rt::Flow<std::string> getErrorOutput() const override { return rt::FlowOf<std::string>({}); }
  std::string getId() const override { return "p1"; }
  rt::Flow<std::string> getOutput() const override { return rt::FlowOf<std::string>({}); }
  std::vector<bool> closes;

 private:
  std::optional<int32_t> port_;
};

class RecordedEvictor final : public app::daemon::agent::client::LegacyAgentEvictor {
 public:
  rt::Task<void> requestLegacyAgentQuit(const AgentConnection& connection) override {
    evicted.push_back(connection);
    co_return;
  }
  std::vector<AgentConnection> evicted;
};

struct Harness {
  std::shared_ptr<RecordedEvictor> evictor = std::make_shared<RecordedEvictor>();
  std::shared_ptr<app::logger::RecordingLogger> logger = std::make_shared<app::logger::RecordingLogger>();
  DeploymentStageVar stage{std::nullopt};
  std::vector<std::optional<AgentDeploymentStage>> stages;
  std::vector<bool> forcefulRuns;
  std::function<deploy::DaemonAgentDeployResult()> outcome;

  std::shared_ptr<DaemonAgentConnectionDeployer> deployer(bool failFast = false, std::shared_ptr<const AgentConnection> existing = nullptr) {
    AgentDeployerSettings settings{"box.lan", std::move(existing), failFast, stage, std::make_shared<RetryAttemptDumpTracker>("agent-1"),
                                   evictor, logger};
    AgentDeployRun run = [this](std::shared_ptr<SshOutputDumpSink>, bool forceful, std::function<void()> onDeploying)
        -> rt::Task<deploy::DaemonAgentDeployResult> {
      forcefulRuns.push_back(forceful);
      stages.push_back(stage.Get());
      onDeploying();
      stages.push_back(stage.Get());
      co_return outcome();
    };
    return std::make_shared<DaemonAgentConnectionDeployer>(std::move(settings), run);
  }
};

deploy::DaemonAgentDeployResult deployed(std::shared_ptr<app::ssh::SshProcess> process, std::optional<deploy::DaemonListenOn> rest,
                                         deploy::DaemonListenOn rpc = listen_on::Uds{"/tmp/rpc.sock"}) {
  return deploy::deploy_result::Deployed{std::move(process), deploy::DaemonConnectionDetails{std::move(rpc), std::move(rest), "tok-1"}};
}

// Runs one deployAgent call and yields its connection or its failure.
std::pair<std::shared_ptr<const AgentConnection>, std::exception_ptr> call(DaemonAgentConnectionDeployer& deployer, bool forceful) {
  std::shared_ptr<const AgentConnection> connection;
  std::exception_ptr failure;
  auto body = [&]() -> rt::Task<void> {
    try {
      connection = co_await deployer.deployAgent(forceful);
    } catch (...) {
      // The failure is the result under test.
      failure = std::current_exception();
    }
  };
  rt::RunBlocking(body);
  return {connection, failure};
}

template <class E>
const E* failureOf(const std::exception_ptr& failure) {
  return quill::util::FindCause<E>(failure);
}

TEST(AgentDeployer, DeployedOutcomes) {
  struct Case {
    const char* name;
    std::optional<int32_t> port;
    std::optional<deploy::DaemonListenOn> rest;
    std::optional<deploy::DaemonListenOn> rpc;
    bool forceful;
    bool fatal;
    bool retryable;
    std::string message;
    std::vector<bool> closes;
    size_t evictions;
  };
  const listen_on::Tcp rest{"127.0.0.1", 41000};
  const listen_on::Tcp rpc{"127.0.0.1", 41001};
  const std::vector<Case> cases = {
      {"rest endpoint", 39000, rest, rpc, false, false, false, "", {}, 0},
      {"no forwarding port", std::nullopt, rest, rpc, false, true, false, "Forwarding port is not available", {false}, 0},
      {"no rest, forceful", 39000, listen_on::Uds{"/run/a.sock"}, rpc, true, true, false,
       "Agent REST endpoint is still unavailable after a forceful redeploy: Uds(path=/run/a.sock)", {}, 0},
      {"no rest at all, forceful", 39000, std::nullopt, rpc, true, true, false,
       "Agent REST endpoint is still unavailable after a forceful redeploy: null", {}, 0},
      {"no rest, no rpc", 39000, std::nullopt, listen_on::Udp{"127.0.0.1", 5}, false, true, false, "Agent RPC coordinates are not found.", {}, 0},
      {"old agent with rpc", 39000, std::nullopt, rpc, false, false, true,
       "Agent startup failed: no rest endpoint is available. Requesting redeploy.", {false}, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    auto process = std::make_shared<RecordedProcess>(c.port);
    h.outcome = [&] { return deployed(process, c.rest, *c.rpc); };
    auto deployer = h.deployer();
    auto [connection, failure] = call(*deployer, c.forceful);
    EXPECT_EQ(process->closes, c.closes) << c.name;
    EXPECT_EQ(h.evictor->evicted.size(), c.evictions) << c.name;
    if (!c.fatal && !c.retryable) {
      ASSERT_TRUE(connection) << c.name;
      EXPECT_EQ(connection->rest, (AgentEndpoint{"127.0.0.1", 41000}));
      EXPECT_EQ(connection->rpc, (AgentEndpoint{"127.0.0.1", 41001}));
      EXPECT_EQ(connection->proxy->host, "127.0.0.1");
      EXPECT_EQ(connection->proxy->port, 39000);
      EXPECT_EQ(connection->authToken->value, "tok-1");
      EXPECT_EQ(DaemonAgentConnection::fromAgentConnection(*connection).sshProcess, process);
      EXPECT_EQ(h.stage.Get(), AgentDeploymentStage::Checking);
      continue;
    }
    const quill::util::Error* error = c.fatal ? static_cast<const quill::util::Error*>(failureOf<FatalDeploymentFailure>(failure))
                                              : failureOf<RetryableDeploymentFailure>(failure);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->message().value_or(""), c.message) << c.name;
    EXPECT_FALSE(error->cause()) << c.name;
    if (c.evictions) {
      EXPECT_EQ(h.evictor->evicted[0].rest, (AgentEndpoint{"127.0.0.1", 41001}));
      EXPECT_EQ(h.evictor->evicted[0].rpc, (AgentEndpoint{"127.0.0.1", 41001}));
    }
  }
}

TEST(AgentDeployer, FailedOutcomesAndTheStrictFirstAttempt) {
  const deploy::deploy_result::ProcessFailed scriptFailed{{}, 3, {}, "boom"};
  const deploy::deploy_result::ProcessFailed authFailed{{app::ssh::ssh_error::AuthenticationError{}}, 255, {}, std::nullopt};
  struct Case {
    const char* name;
    deploy::DaemonAgentDeployResult outcome;
    bool failFast;
    bool fatalFirst;
    bool fatalLater;
  };
  const std::vector<Case> cases = {
      {"upload", deploy::deploy_result::Upload{std::make_exception_ptr(quill::util::IOException("sftp"))}, true, false, false},
      {"powershell 7", deploy::deploy_result::PowershellCoreNotSupported{}, false, true, true},
      {"script failed, fail fast", scriptFailed, true, true, false},
      {"script failed", scriptFailed, false, false, false},
      {"authentication", authFailed, false, true, true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.outcome = [&] { return c.outcome; };
    auto deployer = h.deployer(c.failFast);
    for (const bool fatal : {c.fatalFirst, c.fatalLater}) {
      auto [connection, failure] = call(*deployer, false);
      EXPECT_FALSE(connection) << c.name;
      const quill::util::Error* error = fatal ? static_cast<const quill::util::Error*>(failureOf<FatalDeploymentFailure>(failure))
                                              : failureOf<RetryableDeploymentFailure>(failure);
      ASSERT_NE(error, nullptr) << c.name << (fatal ? " fatal" : " retryable");
      EXPECT_FALSE(error->message()) << c.name;
      const bool causeKnown = failureOf<deploy::DeployExceptions::UploadError>(error->cause()) ||
                              failureOf<deploy::DeployExceptions::PowershellCoreNotSupported>(error->cause()) ||
                              failureOf<deploy::DeployExceptions::ProcessFailed>(error->cause());
      EXPECT_TRUE(causeKnown) << c.name;
    }
  }
}

TEST(AgentDeployer, ExistingConnectionIsUsedOnceThenTheAgentIsDeployed) {
  Harness h;
  auto existing = DaemonAgentConnection{AgentEndpoint{"127.0.0.1", 42000}, std::nullopt, "t", std::nullopt, nullptr}.toAgentConnection();
  auto process = std::make_shared<RecordedProcess>(39001);
  h.outcome = [&] { return deployed(process, listen_on::Tcp{"127.0.0.1", 41000}); };
  auto deployer = h.deployer(true, existing);
  std::vector<std::optional<AgentDeploymentStage>> seen;
  auto first = call(*deployer, false);
  EXPECT_EQ(first.first, existing);
  EXPECT_TRUE(h.forcefulRuns.empty());
  EXPECT_EQ(h.stage.Get(), AgentDeploymentStage::Checking);
  EXPECT_EQ(h.logger->messages(app::logger::Level::INFO),
            std::vector<std::string>{"Skipping deployment, using provided agent connection details to connect to box.lan"});

  // Later calls deploy; fail-fast no longer applies to them.
  h.outcome = [] { return deploy::DaemonAgentDeployResult(deploy::deploy_result::ProcessFailed{{}, 3, {}, std::nullopt}); };
  auto second = call(*deployer, true);
  EXPECT_TRUE(failureOf<RetryableDeploymentFailure>(second.second));
  EXPECT_EQ(h.forcefulRuns, std::vector<bool>{true});
  EXPECT_EQ(h.stages, (std::vector<std::optional<AgentDeploymentStage>>{AgentDeploymentStage::Connecting, AgentDeploymentStage::Deploying}));
  EXPECT_EQ(h.logger->messages(app::logger::Level::INFO).back(), "Deploying agent to box.lan");
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
