// The provider with its production parts, the tool agent's deploy engine and client factory, against
// the loopback sshd: a key the server does not accept fails the creation at once (the caller asked to
// fail fast) with a fatal authentication failure, which maps to its failure type and wire record.

#include "applib/logger/recording_logger.h"
#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/remdev/agentlink/client_provider.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace model = app::daemon::endpoints::remDev::shared::model;
using app::daemon::openssh::testing::LoopbackSshd;
using app::daemon::openssh::testing::SshStack;

TEST(DaemonAgentClientProviderOverSsh, ARefusedKeyIsAFatalAuthenticationFailure) {
  LoopbackSshd sshd;
  SshStack stack;
  auto logger = std::make_shared<app::logger::RecordingLogger>();
  stack.run([&](SshStack& s) -> rt::Task<void> {
    const auto config = sshd.writeClientConfig("refused", {sshd.knownHostsLine()},
                                               {"IdentityFile " + sshd.unknownKey().privateKey.string(), "IdentitiesOnly yes",
                                                "PasswordAuthentication no", "KbdInteractiveAuthentication no"});
    app::daemon::openssh::ConnectionInfo info = s.connectionTo(sshd, config);
    info.shouldAskForPassword = false;
    auto connections = std::make_shared<app::daemon::endpoints::ssh::SshConnectionRegistry>();
    auto prompts = std::make_shared<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry>();
    const std::string handle = connections->register_(info).connectionHandle;
    prompts->getOrCreate(handle);
    rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "provider");
    AgentClientProviderSeams seams;
    seams.logger = logger;
    auto provider = std::make_shared<DaemonAgentClientProvider>(scope, s.components().sshConnectionService, prompts, connections,
                                                                std::vector<std::shared_ptr<AgentConnectionActivity>>{}, std::move(seams));
    std::optional<AgentFailureType> type;
    std::optional<ProcessFailed> process;
    try {
      co_await provider->get(handle, nullptr, true);
    } catch (const app::daemon::agent::client::AgentFailure& failure) {
      type = UtilFuncs::getType(failure);
      process = UtilFuncs::findDeployAgentFailure(std::current_exception());
    }
    EXPECT_EQ(type, AgentFailureType(agent_failure_type::AuthenticationFailure{}));
    EXPECT_TRUE(process.has_value());
    if (process) {
      EXPECT_EQ(AgentDeployFailureMapperFuncs::toApiFailures(*process),
                std::vector<PrepareEnvironmentFailure>{model::PrepareEnvironmentAuthenticationError{}});
    }
    scope.job()->Cancel();
    scope.job()->Complete();
    co_await rt::Join(scope.job());
  });
  const auto infos = logger->messages(app::logger::Level::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Deploying agent to 127.0.0.1"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Client agent-1 has not been created. Removing its entry"), infos.end());
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
