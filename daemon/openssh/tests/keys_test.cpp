// Key resolution, the ssh-add batch and the validated configuration, with fakes for the agent and the
// dump so that each decision shows.

#include "applib/logger/recording_logger.h"
#include "daemon/openssh/impl/configuration.h"
#include "daemon/openssh/impl/listeners.h"
#include "daemon/openssh/testing/loopback_ssh.h"
#include "kernel/base/native_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace app::daemon::openssh::impl {
namespace {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
using app::daemon::openssh::testing::TempDirectory;

template <class F>
void run(F body) {
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

// An agent that holds `held`, adds what it is asked to and fails `failing`.
class FakeAgent final : public SshAgentInterface {
 public:
  std::set<std::string> held;
  std::set<std::string> failing;
  bool throwing = false;
  std::vector<std::string> added;
  Task<bool> isInAgent(fs::path key) override { co_return held.count(key.string()) > 0; }
  Task<SshAddResult> addToAgent(SshAddContext& context, fs::path key) override {
    EXPECT_EQ(context.environment.front().first, "SATCHEL_ASKPASS_SESSION_ID");
    if (throwing) throw quill::util::IOException();
    if (failing.count(key.string())) co_return ssh_add_result::Failure{1, "bad passphrase"};
    added.push_back(key.string());
    co_return ssh_add_result::Success{};
  }
};

// Declines the keys in `declined`; records every outcome.
class RecordingListener final : public SshListener {
 public:
  std::set<std::string> declined;
  std::vector<std::string> outcomes;
  Task<void> beforeSshAdd(SshAddContext& context) override {
    if (declined.count(context.keyPath)) context.cancel();
    co_return;
  }
  Task<void> afterSshAdd(SshAddContext& context, const SshAddResult& result) override {
    outcomes.push_back(context.keyPath + " " + quill::records::ValueText(result));
    co_return;
  }
};

// ssh-keygen, ssh-add and the log get a key's path in the system's preferred form, whatever the
// configuration wrote.
TEST(CliSshAgentInterface, KeyPathsReachTheToolsInThePreferredForm) {
  using app::os::Os;
  struct Case {
    std::string written;
    Os os;
    std::string given;
  };
  const std::vector<Case> cases = {
      {"C:/Users/J\xc3\xb6rg/.ssh/id_ed25519", Os::Windows, "C:\\Users\\J\xc3\xb6rg\\.ssh\\id_ed25519"},
      {"C:\\Users\\a/.ssh\\id_rsa", Os::Windows, "C:\\Users\\a\\.ssh\\id_rsa"},
      {"//server/share/keys/id", Os::Windows, "\\\\server\\share\\keys\\id"},
      {"/home/a/.ssh/id_ed25519", Os::Linux, "/home/a/.ssh/id_ed25519"},
      {"/home/a/back\\slash", Os::Linux, "/home/a/back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(CliSshAgentInterface::keyPathText(quill::util::PathOfUtf8(c.written), c.os), c.given) << c.written;
}

TEST(SshAddService, AddsKeyByKeyAndAnswersWhatDidNotGetIn) {
  run([]() -> Task<void> {
    auto agent = std::make_shared<FakeAgent>();
    agent->held = {"/k/held"};
    agent->failing = {"/k/bad"};
    auto listener = std::make_shared<RecordingListener>();
    listener->declined = {"/k/two"};
    SshAddService service(agent, {listener});
    const std::vector<std::string> keys{"/k/one", "/k/held", "/k/two", "/k/bad", "/k/three"};
    const std::vector<std::string> notAdded = co_await service.addKeysToAgent(keys);
    EXPECT_EQ(notAdded, (std::vector<std::string>{"/k/two", "/k/bad"}));
    EXPECT_EQ(agent->added, (std::vector<std::string>{"/k/one", "/k/three"}));
    EXPECT_EQ(listener->outcomes, (std::vector<std::string>{"/k/one Success", "/k/two CancelledByUser",
                                                            "/k/bad Failure(exitCode=1, errorMessage=bad passphrase)",
                                                            "/k/three Success"}));
    agent->throwing = true;
    listener->outcomes.clear();
    bool thrown = false;
    try {
      const std::vector<std::string> one{"/k/x", "/k/y"};
      co_await service.addKeysToAgent(one);
    } catch (const quill::util::IOException&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(listener->outcomes, std::vector<std::string>{"/k/x Failure(exitCode=-1, errorMessage=Unknown error)"});
  });
}

class FixedAuthSock final : public SshAuthSockProvider {
 public:
  explicit FixedAuthSock(std::optional<std::string> value) : value_(std::move(value)) {}
  std::optional<std::string> sshAuthSock() const override { return value_; }

 private:
  std::optional<std::string> value_;
};

class DenyingProbe final : public SshKeyAccessProbe {
 public:
  std::set<std::string> denied;
  bool isDeniedByPrivacyProtection(const fs::path& path) const override { return denied.count(path.string()) > 0; }
};

class FakeAgentFactory final : public SshAgentInterfaceFactory {
 public:
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::optional<Environment> environment;
  std::shared_ptr<SshAgentInterface> create(Environment env, SshListeners, rt::Scope) override {
    environment = env;
    return agent;
  }
};

TEST(SshKeyResolver, DecidesBetweenAgentAndCommandLine) {
  TempDirectory dir("vkeys");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(), c = (dir.path() / "c").string();
  for (const auto& key : {a, b, c}) std::ofstream(key) << "key";
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto delegate = app::logger::Companion::instance()->setGlobalDelegate(recording);
  run([&]() -> Task<void> {
    const rt::Scope scope(co_await rt::CurrentContext());
    auto factory = std::make_shared<FakeAgentFactory>();
    factory->agent->failing = {c};
    auto probe = std::make_shared<DenyingProbe>();
    probe->denied = {b};
    SshKeyResolverImpl resolver(factory, std::make_shared<SshCommandBuilderImpl>(), scope,
                                std::make_shared<FixedAuthSock>("/daemon/agent"), probe);
    const std::vector<std::string> files{a, "~/.ssh/id_missing", b, a, c};
    ConnectionInfo info{.host = "box"};

    const std::optional<std::string> configured = "/config/agent";
    const SshListeners listeners;
    const ResolvedKeys noAgent = co_await resolver.resolveKeys(files, info, false, configured, listeners);
    EXPECT_EQ(noAgent, (ResolvedKeys{{a, c}, {a, c}, {}, {b}}));
    EXPECT_FALSE(factory->environment);

    const ResolvedKeys withAgent = co_await resolver.resolveKeys(files, info, true, configured, listeners);
    EXPECT_EQ(withAgent, (ResolvedKeys{{a, c}, {c}, {a}, {b}}));
    EXPECT_EQ(factory->environment->back(), (std::pair<std::string, std::string>{"SSH_AUTH_SOCK", "/config/agent"}));
  });
  const auto warnings = recording->messages(app::logger::Level::WARN);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Key at path '~/.ssh/id_missing' doesn't exist and will be ignored"), warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "The OS privacy protection denies the read of the key at path '" + b + "'. The key will be ignored"),
            warnings.end());
  const auto infos = recording->messages(app::logger::Level::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Keys added to agent: 1, keys for CLI: 1"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "SSH agent not used - all keys will be passed explicitly"), infos.end());

  SshKeyResolverImpl precedence(std::make_shared<FakeAgentFactory>(), std::make_shared<SshCommandBuilderImpl>(), rt::Scope(),
                                std::make_shared<FixedAuthSock>("/daemon"), SshKeyAccessProbe::defaultProbe());
  ConnectionInfo withSock{.host = "box"};
  withSock.environment["SSH_AUTH_SOCK"] = "/connection";
  EXPECT_EQ(precedence.getAgentSockPath(withSock, "/config"), "/connection");
  EXPECT_EQ(precedence.getAgentSockPath({.host = "box"}, "/config"), "/config");
  EXPECT_EQ(precedence.getAgentSockPath({.host = "box"}, std::nullopt), "/daemon");
  SshKeyResolverImpl none(std::make_shared<FakeAgentFactory>(), std::make_shared<SshCommandBuilderImpl>(), rt::Scope(),
                          std::make_shared<FixedAuthSock>(std::nullopt), SshKeyAccessProbe::defaultProbe());
  EXPECT_EQ(none.getAgentSockPath({.host = "box"}, std::nullopt), std::nullopt);
}

TEST(SshAgentConflictDetector, ComparesTheConfiguredAgentWithTheDaemons) {
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto delegate = app::logger::Companion::instance()->setGlobalDelegate(recording);
  const ConnectionInfo agentUser{.host = "box", .shouldUseSystemSshAgent = true};
  const ConnectionInfo noAgent{.host = "box", .userName = "dev"};
  const std::vector<std::string> dump{"identityagent /run/a/"};
  EXPECT_EQ(SshAgentConflictDetectorImpl(std::make_shared<FixedAuthSock>("/run/a")).detectConflict(dump, agentUser),
            (app::ssh::ssh_error::SshAgentConflict{"/run/a/", "/run/a"}));
  EXPECT_EQ(SshAgentConflictDetectorImpl(std::make_shared<FixedAuthSock>("/run/a/")).detectConflict(dump, agentUser), std::nullopt);
  EXPECT_EQ(SshAgentConflictDetectorImpl(std::make_shared<FixedAuthSock>("/run/b")).detectConflict(dump, noAgent), std::nullopt);
  EXPECT_EQ(SshAgentConflictDetectorImpl(std::make_shared<FixedAuthSock>(std::nullopt)).detectConflict(dump, agentUser), std::nullopt);
  EXPECT_EQ(SshAgentConflictDetectorImpl(std::make_shared<FixedAuthSock>("/x")).detectConflict({}, agentUser), std::nullopt);
  EXPECT_EQ(recording->messages(app::logger::Level::WARN).size(), 1u);
  EXPECT_EQ(recording->messages(app::logger::Level::WARN)[0].rfind("Detected a conflict in ssh-agent configuration for 'box'\n", 0), 0u);
}

class FakeDumper final : public SshConfigDumper {
 public:
  std::vector<std::string> lines;
  int calls = 0;
  Task<std::vector<std::string>> dumpConfig(std::string, ConnectionInfo) override {
    ++calls;
    co_return lines;
  }
};

class AcceptingValidator final : public SshExecutableValidator {
 public:
  SshValidationResult validate(const std::string&) const override { return validation_result::Success{SshExecutableType::OPENSSH, "v"}; }
};

class CapturingResolver final : public SshKeyResolver {
 public:
  std::optional<ConnectionInfo> seen;
  std::vector<std::string> files;
  Task<ResolvedKeys> resolveKeys(std::vector<std::string> identityFiles, ConnectionInfo info, bool, std::optional<std::string>,
                                 SshListeners) override {
    seen = info;
    files = identityFiles;
    co_return ResolvedKeys{};
  }
};

TEST(ValidatedSshConfig, ConfiguredTimeoutReplacesTheDaemonsOnlyOnTheCommandLine) {
  run([]() -> Task<void> {
    auto dumper = std::make_shared<FakeDumper>();
    auto resolver = std::make_shared<CapturingResolver>();
    auto detector = std::make_shared<SshAgentConflictDetectorImpl>(std::make_shared<FixedAuthSock>(std::nullopt));
    auto validator = std::make_shared<AcceptingValidator>();
    ConnectionInfo info{.host = "box", .connectionTimeoutMillis = 5000};
    for (const auto& [timeout, kept] : std::vector<std::pair<std::string, bool>>{{"connecttimeout 30", false}, {"connecttimeout none", true}}) {
      dumper->lines = {timeout, "identityfile /k/1", "identityfile /k/2"};
      const std::optional<std::string> ssh = "ssh";
      const SshListeners listeners;
      const auto validated = co_await ValidatedSshConfig::create(ssh, info, validator, dumper, resolver, detector, listeners);
      EXPECT_EQ(validated.connectionInfo.connectionTimeoutMillis.has_value(), kept) << timeout;
      EXPECT_EQ(resolver->seen->connectionTimeoutMillis, 5000);
      EXPECT_EQ(resolver->files, (std::vector<std::string>{"/k/1", "/k/2"}));
    }
    std::string missing;
    try {
      const std::optional<std::string> none;
      const SshListeners listeners;
      co_await ValidatedSshConfig::create(none, info, validator, dumper, resolver, detector, listeners);
    } catch (const SshExecutableMissingException& e) {
      missing = e.what();
    }
    EXPECT_EQ(missing, "Failed to find OpenSSH client executable");
    EXPECT_EQ(dumper->calls, 2);
  });
}

TEST(SatchelSshListener, AskpassLogFilesLiveForTheRun) {
  TempDirectory cache("vcache");
  EXPECT_EQ(SatchelSshListenerImplFuncs::normalized(SshConnectionId{"abc-1"}), "SshConnectionId_id_abc_1_");
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto delegate = app::logger::Companion::instance()->setGlobalDelegate(recording);
  // Outlives the scope: the session removals it launches there run to their end after the body.
  std::shared_ptr<SshAuthenticationManager> manager;
  auto inScope = [&](rt::Scope scope) -> Task<void> {
    manager = std::make_shared<SshAuthenticationManager>(scope);
    SatchelSshListenerImpl listener(SshConnectionId{"abc-1"}, manager, cache.path());
    SshContext first{"S1", {{"SATCHEL_ASKPASS_SESSION_ID", "S1"}}, nullptr};
    SshContext second{"S2", {{"SATCHEL_ASKPASS_SESSION_ID", "S2"}}, nullptr};
    co_await listener.beforeSsh(first);
    co_await listener.beforeSsh(second);
    const fs::path file = cache.path() / "askpass_log" / "askpass_log_SshConnectionId_id_abc_1__S1";
    EXPECT_EQ(first.environment.back(), (std::pair<std::string, std::string>{"SATCHEL_ASKPASS_LOG", file.string()}));
    struct stat st{};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(SatchelSshListenerImplFuncs::createAskpassLogFile(cache.path(), SshConnectionId{"abc-1"}, "S1"),
                 quill::util::IOException);
    std::ofstream(file) << "asked once";
    co_await listener.afterSsh(first);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(listener.openLogFiles().size(), 1u);
    co_await listener.afterSsh(second);
    EXPECT_TRUE(listener.openLogFiles().empty());
    EXPECT_THROW(co_await listener.afterSsh(first), quill::util::IllegalStateException);
    scope.job()->Cancel();  // the delayed session removals
  };
  try {
    run([&]() -> Task<void> { co_await rt::CoroutineScope(inScope); });
  } catch (const rt::CancellationException&) {
  }
  const auto debug = recording->messages(app::logger::Level::DEBUG);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Askpass log:\nasked once"), 1);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(), [](const std::string& m) { return m.rfind("Askpass log:", 0) == 0; }), 1);
}

}  // namespace
}  // namespace app::daemon::openssh::impl
