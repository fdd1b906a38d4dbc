// How the transport manager judges failed attempts: the waits between attempts, which failures count
// as repeated (type and message along ten links of causes), the log level of each kind, and the stop
// on a fatal failure with its reason kept.
#include "capturing_logger.h"
#include "daemon/toolagent/client/transport_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace app::daemon::agent::client;
namespace handshake = app::daemon::agent::handshake;
namespace rt = quill::runtime;
using Funcs = DefaultAgentTransportManagerFuncs;
using quill::runtime::Task;

TEST(AgentTransportFailures, TheWaitAfterAnAttemptGrowsAfterTheTenth) {
  const AgentTransportTimings timings{std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(10)};
  struct Case {
    int32_t attempt;
    rt::Duration wait;
  };
  for (const Case& c : {Case{1, std::chrono::seconds(1)}, Case{10, std::chrono::seconds(1)}, Case{11, std::chrono::seconds(4)},
                        Case{500, std::chrono::seconds(4)}}) {
    EXPECT_EQ(Funcs::launchRetryDelay(c.attempt, timings), c.wait) << c.attempt;
  }
  for (const int32_t wrong : {0, -3}) {
    std::string message;
    try {
      Funcs::launchRetryDelay(wrong);
    } catch (const quill::util::IllegalArgumentException& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Unexpected attempt number " + std::to_string(wrong));
  }
}

// A chain of `links` failures whose deepest one says `last`; optionally wrapped as retryable.
std::exception_ptr Chain(int links, const std::string& last = "root", bool retryable = false) {
  std::exception_ptr failure = std::make_exception_ptr(quill::util::IOException(last));
  for (int i = 1; i < links; ++i) failure = std::make_exception_ptr(quill::util::IllegalStateException("link", failure));
  if (retryable) return std::make_exception_ptr(RetryableDeploymentFailure("retry", failure));
  return failure;
}

TEST(AgentTransportFailures, FailuresAreTheSameByTypeAndMessageAlongTenLinks) {
  EXPECT_FALSE(Funcs::isSameFailureAs(nullptr, Chain(1))) << "the first failure after a reset is never repeated";
  EXPECT_TRUE(Funcs::isSameFailureAs(Chain(3), Chain(3)));
  EXPECT_FALSE(Funcs::isSameFailureAs(Chain(3, "root"), Chain(3, "other")));
  EXPECT_FALSE(Funcs::isSameFailureAs(Chain(3), Chain(4)));
  EXPECT_FALSE(Funcs::isSameFailureAs(Chain(1), std::make_exception_ptr(quill::util::IllegalStateException("root")))) << "another type";
  EXPECT_TRUE(Funcs::isSameFailureAs(Chain(11, "root"), Chain(11, "other"))) << "the eleventh link is not compared";
  EXPECT_FALSE(Funcs::isSameFailureAs(Chain(10, "root"), Chain(10, "other")));
  EXPECT_EQ(Funcs::failureSignature(Chain(25)).size(), 10u);
  EXPECT_TRUE(Funcs::failureSignature(nullptr).empty());
}

using capturing_logger::CapturingLogger;

// Fails each attempt with the next failure of its list; the last one is expected to stop the attempts.
class FailingDeployer : public AgentDeployer {
 public:
  explicit FailingDeployer(std::vector<std::exception_ptr> failures) : failures_(std::move(failures)) {}
  Task<std::shared_ptr<const AgentConnection>> deployAgent(bool) override {
    const size_t index = calls++;
    co_await rt::EnsureActive();
    std::rethrow_exception(failures_.at(std::min(index, failures_.size() - 1)));
  }
  std::atomic<size_t> calls{0};

 private:
  std::vector<std::exception_ptr> failures_;
};

class NoEvictor : public LegacyAgentEvictor {
 public:
  Task<void> requestLegacyAgentQuit(const AgentConnection&) override { co_return; }
};

TEST(AgentTransportFailures, EachKindIsLoggedAtItsLevelAndAFatalFailureStopsTheAttempts) {
  const auto unexpected = std::make_exception_ptr(quill::util::IllegalStateException("odd"));
  const auto wrapped = std::make_exception_ptr(RetryableDeploymentFailure("upload failed", std::make_exception_ptr(quill::util::IOException("reset"))));
  const auto plain = std::make_exception_ptr(RetryableDeploymentFailure("Agent does not respond after successful launcher execution"));
  const auto fatal = std::make_exception_ptr(FatalDeploymentFailure("Forwarding port is not available"));
  auto deployer = std::make_shared<FailingDeployer>(std::vector<std::exception_ptr>{unexpected, unexpected, wrapped, wrapped, plain, plain, fatal});
  auto logger = std::make_shared<CapturingLogger>();
  auto connections = std::make_shared<impl::AgentSystemConnectionManager>(logger, agentClientScope(),
                                                                          handshake::AgentHandshakeVersionNumber{0, "d", "1"},
                                                                          handshake::checker::AtLeast{false});
  const AgentTransportTimings quick{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(10)};
  DefaultAgentTransportManager manager(logger, deployer, agentClientScope(), DefaultAgentTransportFactory(logger), connections,
                                       std::make_shared<NoEvictor>(), quick);
  std::string reason;
  try {
    rt::RunBlocking([&]() -> Task<void> { co_await manager.awaitConnectedTransport(); }, rt::Context(rt::dispatchers::Default()));
  } catch (const AgentFailure& e) {
    reason = e.what();
  }
  EXPECT_EQ(reason, "Forwarding port is not available");
  EXPECT_EQ(deployer->calls, 7u) << "no attempt after the fatal one";
  std::vector<std::string> judged;
  for (const std::string& line : logger->lines()) {
    if (line.find(" Agent deployment failed") != std::string::npos) judged.push_back(line);
  }
  EXPECT_THAT(judged, testing::ElementsAre("ERROR Agent deployment failed with an unexpected error, retry",
                                                   "DEBUG Agent deployment failed with a repeated unexpected error, retry",
                                                   "WARN Agent deployment failed with a retryable error, retry",
                                                   // the kept value is the cause, compared with the whole failure
                                                   "WARN Agent deployment failed with a retryable error, retry",
                                                   "WARN Agent deployment failed with a retryable error, retry",
                                                   "DEBUG Agent deployment failed with a repeated retryable error, retry",
                                                   "ERROR Agent deployment failed with a fatal error, stop retries"));
  EXPECT_EQ(manager.redeployInfo().lastDeploymentFailure, plain) << "a retryable failure without a cause is kept itself";
  EXPECT_FALSE(manager.redeployInfo().forcefulDeploy);
}

}  // namespace
