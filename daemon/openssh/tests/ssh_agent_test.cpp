// Keys and the SSH agent during a connect, against a real ssh-agent on a temporary socket and the
// loopback sshd: a passphrase-protected key added through ssh-add and askpass, a refusal, and the
// conflict between the configured agent and SSH_AUTH_SOCK.

#include "daemon/openssh/tests/ssh_harness.h"

#include <cstdlib>

namespace app::daemon::openssh::testing {
namespace {

namespace se = app::ssh::ssh_error;

TEST(SshAgent, PassphraseKeyIsAddedThroughAskpassThenUsedFromTheAgent) {
  LoopbackSshd sshd;
  LoopbackSshAgent agent;
  TempDirectory keys("vkeys");
  const KeyPair key = makeKey(keys.path() / "id_passphrase", "correct horse");
  sshd.authorize(key);
  const auto config = sshd.writeClientConfig("agent", {sshd.knownHostsLine()}, {"IdentityFile " + key.privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    handler->onAuth = [](const SshPrompt&) { return AuthAnswer(auth_answer::Answer{"correct horse"}); };
    ConnectionInfo info = s.connectionTo(sshd, config);
    info.shouldUseSystemSshAgent = true;
    info.environment["SSH_AUTH_SOCK"] = agent.socket().string();
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler), info);
    const auto& resolved = connection->validatedConfig().resolvedKeys;
    EXPECT_EQ(resolved.keysAddedToAgent, std::vector<std::string>{key.privateKey.string()});
    EXPECT_TRUE(resolved.keysForCommandLine.empty());
    EXPECT_NE(agent.list().find("velmora-test"), std::string::npos) << agent.list();
    const auto prompts = handler->prompts();
    CO_ASSERT(prompts.size() == 1u);
    EXPECT_TRUE(std::holds_alternative<ssh_prompt::Passphrase>(prompts.front()));
    const auto notes = handler->notes();
    EXPECT_EQ(notes.front(), "add? " + key.privateKey.string());
    EXPECT_TRUE(std::filesystem::is_empty(s.home() / "cache" / "askpass_log"));  // the ssh-add run's log is gone too

    const std::vector<std::string> command{"echo", "agent"};
    const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
    EXPECT_EQ(outcome.exitCode, 0) << joinLines(outcome.errorOutput);
    EXPECT_EQ(outcome.output, std::vector<std::string>{"agent"});
    EXPECT_EQ(handler->prompts().size(), 1u);  // the agent answered; nothing more was asked
  });
}

TEST(SshAgent, RefusedKeyGoesOnTheCommandLine) {
  LoopbackSshd sshd;
  LoopbackSshAgent agent;
  const auto config = sshd.writeClientConfig("refused", {sshd.knownHostsLine()},
                                             {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    handler->addKeys = false;
    ConnectionInfo info = s.connectionTo(sshd, config);
    info.shouldUseSystemSshAgent = true;
    info.environment["SSH_AUTH_SOCK"] = agent.socket().string();
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler), info);
    const auto& resolved = connection->validatedConfig().resolvedKeys;
    EXPECT_TRUE(resolved.keysAddedToAgent.empty());
    EXPECT_EQ(resolved.keysForCommandLine, std::vector<std::string>{sshd.authorizedKey().privateKey.string()});
    EXPECT_NE(agent.list().find("no identities"), std::string::npos);
    const std::vector<std::string> command{"true"};
    const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
    EXPECT_EQ(outcome.exitCode, 0);
  });
}

TEST(SshAgent, ConflictingIdentityAgentIsReportedLast) {
  LoopbackSshd sshd;
  const auto config = sshd.writeClientConfig("conflict", {sshd.knownHostsLine()},
                                             {"IdentityFile " + sshd.authorizedKey().privateKey.string(),
                                              "IdentityAgent /tmp/velmora-no-such-agent.sock"});
  const char* previous = std::getenv("SSH_AUTH_SOCK");
  const std::string saved = previous ? previous : "";
  ::setenv("SSH_AUTH_SOCK", "/tmp/velmora-daemon-agent.sock", 1);
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    handler->addKeys = false;
    ConnectionInfo info = s.connectionTo(sshd, config);
    info.shouldUseSystemSshAgent = true;
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler), info);
    const app::ssh::SshError conflict = se::SshAgentConflict{"/tmp/velmora-no-such-agent.sock", "/tmp/velmora-daemon-agent.sock"};
    EXPECT_EQ(connection->validatedConfig().sshAgentConflict, std::get<se::SshAgentConflict>(conflict));
    const std::vector<std::string> command{"true"};
    const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
    EXPECT_EQ(outcome.exitCode, 0) << joinLines(outcome.errorOutput);
    CO_ASSERT(!outcome.errors.empty());
    EXPECT_EQ(outcome.errors.back(), conflict);
    EXPECT_TRUE(app::ssh::normalizeForValidation(outcome.errors).empty());
  });
  if (previous) {
    ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  } else {
    ::unsetenv("SSH_AUTH_SOCK");
  }
}

}  // namespace
}  // namespace app::daemon::openssh::testing
