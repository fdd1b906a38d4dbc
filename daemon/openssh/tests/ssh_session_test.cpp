// The OpenSSH stack against a real sshd on 127.0.0.1: key, password and passphrase log-ins through the
// native askpass program and the daemon's askpass route, host-key questions, and the failures that the
// client's output reports.

#include "daemon/openssh/tests/ssh_harness.h"

#include <cstdlib>

namespace app::daemon::openssh::testing {
namespace {

namespace se = app::ssh::ssh_error;

bool hasError(const Outcome& outcome, const app::ssh::SshError& error) {
  return std::find(outcome.errors.begin(), outcome.errors.end(), error) != outcome.errors.end();
}

std::string describe(const Outcome& outcome) {
  std::string text = "exit " + std::to_string(outcome.exitCode) + "\nerrors:";
  for (const auto& e : outcome.errors) text += " " + app::ssh::toString(e);
  return text + "\nstdout:\n" + joinLines(outcome.output) + "stderr:\n" + joinLines(outcome.errorOutput);
}

TEST(SshSession, KeyLogInRunsTheCommand) {
  LoopbackSshd sshd;
  const auto config = sshd.writeClientConfig("key", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler),
                                                                              s.connectionTo(sshd, config));
    EXPECT_EQ(connection->validatedConfig().resolvedKeys.keysForCommandLine,
              std::vector<std::string>{sshd.authorizedKey().privateKey.string()});
    const std::vector<std::string> command{"echo", "hello", "&&", "echo", "oops", ">&2"};
    auto process = co_await connection->executeCommand(command, false, false, false);
    const Outcome outcome = co_await finish(process);
    EXPECT_EQ(outcome.exitCode, 0) << describe(outcome);
    EXPECT_EQ(outcome.output, std::vector<std::string>{"hello"});
    EXPECT_NE(std::find(outcome.errorOutput.begin(), outcome.errorOutput.end(), "oops"), outcome.errorOutput.end());
    EXPECT_TRUE(outcome.errors.empty()) << describe(outcome);
    EXPECT_TRUE(handler->prompts().empty());
  });
}

TEST(SshSession, PasswordLogInAsksThroughAskpass) {
  const auto user = passwordUser();
  if (!user) GTEST_SKIP() << "needs root, and the velmora-ssh account and its password file of scripts/setup";
  LoopbackSshd sshd({.passwordAuthentication = true});
  const auto config = sshd.writeClientConfig("password", {sshd.knownHostsLine()}, {"PubkeyAuthentication no"});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    handler->onAuth = [&](const SshPrompt&) { return AuthAnswer(auth_answer::Answer{user->password}); };
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler),
                                                                              s.connectionTo(sshd, config, user->name));
    const std::vector<std::string> command{"whoami"};
    const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
    EXPECT_EQ(outcome.exitCode, 0) << describe(outcome);
    EXPECT_EQ(outcome.output, std::vector<std::string>{user->name});
    const auto prompts = handler->prompts();
    CO_ASSERT(prompts.size() == 1u);
    const auto* password = std::get_if<ssh_prompt::Password>(&prompts.front());
    CO_ASSERT(password != nullptr);
    EXPECT_EQ(password->host, user->name + "@127.0.0.1");
  });
}

TEST(SshSession, WrongPasswordIsAnAuthenticationFailure) {
  const auto user = passwordUser();
  if (!user) GTEST_SKIP() << "needs root, and the velmora-ssh account and its password file of scripts/setup";
  LoopbackSshd sshd({.passwordAuthentication = true});
  const auto config = sshd.writeClientConfig("badpassword", {sshd.knownHostsLine()},
                                             {"PubkeyAuthentication no", "NumberOfPasswordPrompts 2"});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    handler->onAuth = [](const SshPrompt&) { return AuthAnswer(auth_answer::Answer{"not the password"}); };
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler),
                                                                              s.connectionTo(sshd, config, user->name));
    const std::vector<std::string> command{"true"};
    const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
    EXPECT_EQ(outcome.exitCode, 255) << describe(outcome);
    EXPECT_EQ(handler->prompts().size(), 2u);
    EXPECT_TRUE(hasError(outcome, se::AuthenticationError{})) << describe(outcome);
    const auto notes = handler->notes();
    EXPECT_NE(std::find_if(notes.begin(), notes.end(), [](const std::string& n) { return n.find("Authentication failed") != std::string::npos; }),
              notes.end());
  });
}

TEST(SshSession, UnknownHostKeyIsAskedAndTheAnswerDecides) {
  LoopbackSshd sshd;
  for (const auto answer : {FingerprintAnswer::YES, FingerprintAnswer::NO}) {
    const auto config = sshd.writeClientConfig(answer == FingerprintAnswer::YES ? "yes" : "no", {},
                                               {"IdentityFile " + sshd.authorizedKey().privateKey.string(),
                                                "StrictHostKeyChecking ask"});
    SshStack stack;
    stack.run([&](SshStack& s) -> rt::Task<void> {
      auto handler = std::make_shared<ScriptedPromptHandler>();
      handler->fingerprintAnswer = answer;
      auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler),
                                                                                s.connectionTo(sshd, config));
      const std::vector<std::string> command{"echo", "in"};
      const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
      const auto prompts = handler->prompts();
      CO_ASSERT(prompts.size() == 1u);
      const auto* fingerprint = std::get_if<ssh_prompt::Fingerprint>(&prompts.front());
      CO_ASSERT(fingerprint != nullptr);
      EXPECT_NE(fingerprint->host.value_or("").find("127.0.0.1"), std::string::npos);
      EXPECT_EQ(fingerprint->fingerprint.value_or("").rfind("SHA256:", 0), 0u);
      if (answer == FingerprintAnswer::YES) {
        EXPECT_EQ(outcome.exitCode, 0) << describe(outcome);
        EXPECT_EQ(outcome.output, std::vector<std::string>{"in"});
      } else {
        EXPECT_EQ(outcome.exitCode, 255);
        EXPECT_TRUE(hasError(outcome, se::HostKeyVerificationFailed{"127.0.0.1:" + std::to_string(sshd.port())})) << describe(outcome);
      }
    });
  }
}

TEST(SshSession, ChangedHostKeyIsRefused) {
  LoopbackSshd sshd;
  const auto config = sshd.writeClientConfig("changed", {sshd.wrongKnownHostsLine()},
                                             {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler),
                                                                              s.connectionTo(sshd, config));
    const std::vector<std::string> command{"true"};
    const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
    EXPECT_EQ(outcome.exitCode, 255);
    EXPECT_TRUE(hasError(outcome, se::HostKeyVerificationFailed{"127.0.0.1:" + std::to_string(sshd.port())})) << describe(outcome);
    EXPECT_TRUE(handler->prompts().empty());
  });
}

TEST(SshSession, FailuresReportedByTheClient) {
  LoopbackSshd sshd;
  SilentListener silent;
  const int closedPort = freeLoopbackPort();
  const auto unknownKey = sshd.writeClientConfig("unknown", {sshd.knownHostsLine()},
                                                 {"IdentityFile " + sshd.unknownKey().privateKey.string()});
  const auto plain = sshd.writeClientConfig("plain", {sshd.knownHostsLine()});
  const struct {
    const char* name;
    int port;
    std::filesystem::path config;
    std::optional<int64_t> timeoutMillis;
    app::ssh::SshError expected;
  } cases[] = {
      {"refused port", closedPort, plain, std::nullopt, se::ConnectionRefused{}},
      {"wrong key", sshd.port(), unknownKey, std::nullopt, se::AuthenticationError{}},
      {"banner time-out", silent.port(), plain, 1000, se::ConnectionTimeout{}},
  };
  for (const auto& c : cases) {
    SshStack stack;
    stack.run([&](SshStack& s) -> rt::Task<void> {
      auto handler = std::make_shared<ScriptedPromptHandler>();
      ConnectionInfo info = s.connectionTo(sshd, c.config);
      info.port = c.port;
      info.connectionTimeoutMillis = c.timeoutMillis;
      auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler), info);
      const std::vector<std::string> command{"true"};
      const Outcome outcome = co_await finish(co_await connection->executeCommand(command, false, false, false));
      EXPECT_EQ(outcome.exitCode, 255) << c.name;
      EXPECT_TRUE(hasError(outcome, c.expected)) << c.name << "\n" << describe(outcome);
    });
  }
}

}  // namespace
}  // namespace app::daemon::openssh::testing
