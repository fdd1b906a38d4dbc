// Validating clients, the configuration dump of the real client, the runner's ports and sftp fallback,
// and the connection pool.

#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/openssh/impl/config_parser.h"

#include <sys/stat.h>

#include <fstream>

namespace app::daemon::openssh::testing {
namespace {

namespace fs = std::filesystem;
namespace ep = executable_problem;
namespace vr = validation_result;
using impl::SshExecutableValidatorImpl;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
  const fs::path file = dir / name;
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), mode);
  return file;
}

TEST(SshExecutableValidator, TellsClientsFromOtherPrograms) {
  TempDirectory dir("vval");
  const SshExecutableValidatorImpl validator(std::chrono::milliseconds(300));
  const struct {
    std::string executable;
    SshValidationResult expected;
  } cases[] = {
      {script(dir.path(), "win", "echo 'OpenSSH_for_Windows_9.5p1, LibreSSL 3.8.2' >&2").string(),
       vr::Success{SshExecutableType::OPENSSH_WINDOWS, "OpenSSH_for_Windows_9.5p1, LibreSSL 3.8.2"}},
      {script(dir.path(), "unix", "printf '  OpenSSH_9.2p1, OpenSSL 3.0\\n\\n' >&2").string(),
       vr::Success{SshExecutableType::OPENSSH, "OpenSSH_9.2p1, OpenSSL 3.0"}},
      {script(dir.path(), "lower", "echo 'openssh_9.2' >&2").string(), vr::Failure{ep::UnexpectedOutput{}}},
      {script(dir.path(), "stdout", "echo OpenSSH_9.2").string(), vr::Failure{ep::UnexpectedOutput{}}},
      {script(dir.path(), "failing", "echo OpenSSH_9.2 >&2; exit 1").string(), vr::Failure{ep::FailureExitCode{1}}},
      {"no-such-ssh-program", vr::Failure{ep::FileNotFound{}}},
      {(dir.path() / "missing").string(), vr::Failure{ep::FileNotFound{}}},
      {script(dir.path(), "hanging", "exec sleep 600").string(), vr::Failure{ep::Generic{std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(validator.validate(c.executable), c.expected) << c.executable;
  const auto generic = [&](const std::string& path) {
    const auto result = validator.validate(path);
    const auto* failure = std::get_if<vr::Failure>(&result);
    return failure && std::holds_alternative<ep::Generic>(failure->problem) &&
           std::get<ep::Generic>(failure->problem).message.has_value();
  };
  EXPECT_TRUE(generic(dir.path().string()));  // a directory
  EXPECT_TRUE(generic(script(dir.path(), "noexec", "true", 0644).string()));
  EXPECT_EQ(std::get<vr::Success>(validator.validate("ssh")).clientType, SshExecutableType::OPENSSH);
}

TEST(CommonOpenSshPathsProvider, FindsTheClientOnThePathAndChoosesTheDefault) {
  const impl::CommonOpenSshPathsProviderImpl provider(std::make_shared<SshExecutableValidatorImpl>());
  ASSERT_EQ(provider.sshExecutables().size(), 1u);
  EXPECT_EQ(provider.sshExecutables()[0].location, "ssh");
  EXPECT_EQ(provider.sshExecutables()[0].name, "ssh (PATH)");
  EXPECT_EQ(provider.defaultSshExecutable(), provider.sshExecutables()[0]);
  const SshExecutable git{SshExecutableType::OPENSSH, "v", "C:\\Git\\ssh.exe", "C:\\Git\\ssh.exe"};
  const SshExecutable windows{SshExecutableType::OPENSSH_WINDOWS, "v", "C:\\Windows\\ssh.exe", "C:\\Windows\\ssh.exe"};
  const SshExecutable path{SshExecutableType::OPENSSH, "v", "ssh.exe", "ssh.exe (PATH)"};
  using P = impl::CommonOpenSshPathsProviderImpl;
  EXPECT_EQ(P::chooseDefault({git, windows}, "ssh.exe"), windows);
  EXPECT_EQ(P::chooseDefault({windows, path}, "ssh.exe"), path);
  EXPECT_EQ(P::chooseDefault({git}, "ssh.exe"), git);
  EXPECT_EQ(P::chooseDefault({}, "ssh.exe"), std::nullopt);
}

// The five Windows locations in order; a folder that Windows cannot name falls back to its variable,
// and is left out when that is unset too.
TEST(CommonOpenSshPathsProvider, TheWindowsLocationsComeFromTheKnownFoldersOrTheirVariables) {
  using impl::KnownFolder;
  const impl::KnownFolderLookup system = [](KnownFolder folder) -> std::optional<std::string> {
    if (folder == KnownFolder::ProgramFiles) return "C:\\Program Files";
    if (folder == KnownFolder::Windows) return "C:\\Windows\\";
    return std::nullopt;
  };
  const impl::EnvironmentLookup environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return "D:\\Users\\a\\AppData\\Local";
    if (name == "PROGRAMFILES") return "wrong";
    return std::nullopt;
  };
  EXPECT_EQ(impl::CommonOpenSshPathsProviderImpl::windowsPaths(system, environment),
            (std::vector<std::string>{"C:\\Program Files\\Git\\usr\\bin\\ssh.exe",
                                      "D:\\Users\\a\\AppData\\Local\\Programs\\Git\\usr\\bin\\ssh.exe",
                                      "C:\\Windows\\System32\\OpenSSH\\ssh.exe", "C:\\Windows\\Sysnative\\OpenSSH\\ssh.exe"}));
  const impl::KnownFolderLookup none = [](KnownFolder) -> std::optional<std::string> { return std::nullopt; };
  const impl::EnvironmentLookup x86 = [](const std::string& name) -> std::optional<std::string> {
    if (name == "PROGRAMFILES(X86)") return "E:\\x86";
    return std::nullopt;
  };
  EXPECT_EQ(impl::CommonOpenSshPathsProviderImpl::windowsPaths(none, x86), (std::vector<std::string>{"E:\\x86\\Git\\usr\\bin\\ssh.exe"}));
  // On this system only the PATH candidate is tried.
  EXPECT_TRUE(impl::CommonOpenSshPathsProviderImpl(std::make_shared<SshExecutableValidatorImpl>(), system, environment).windowsPaths().empty());
}

TEST(SshConfigDump, ReadsTheRealClientsEffectiveConfiguration) {
  LoopbackSshd sshd;
  const auto config = sshd.writeClientConfig("dump", {}, {"IdentityFile /k/one", "IdentityFile /k/two", "ConnectTimeout 30",
                                                          "IdentityAgent /tmp/agent.sock"});
  auto body = [&]() -> rt::Task<void> {
    impl::SshConfigDumperImpl dumper(std::make_shared<impl::SshCommandBuilderImpl>());
    ConnectionInfo info{.host = "127.0.0.1", .userName = "dev", .port = 2222, .sshConfigPath = config.string()};
    const auto lines = co_await dumper.dumpConfig("ssh", info);
    const impl::SshConfigParser parser(lines);
    EXPECT_EQ(parser.getIdentityFiles(), (std::vector<std::string>{"none", "/k/one", "/k/two"}));
    EXPECT_EQ(parser.getConnectTimeout(), 30);
    EXPECT_EQ(parser.getIdentityAgent(), "/tmp/agent.sock");
    ConnectionInfo broken = info;
    broken.sshConfigPath = (sshd.directory() / "no-such-config").string();
    std::string message;
    try {
      co_await dumper.dumpConfig("ssh", broken);
    } catch (const SshConfigDumpException& failure) {
      message = failure.what();
    }
    EXPECT_EQ(message.rfind("SSH configuration dump for 'dev@127.0.0.1' failed with exit code 255\nCommand: ssh -G -p 2222 -F ", 0), 0u)
        << message;
    EXPECT_NE(message.find("\nError output:\n"), std::string::npos);
    EXPECT_NE(message.find("no-such-config"), std::string::npos);
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST(OpenSshAskpassRunner, ProgramSearch) {
  TempDirectory dir("vpath");
  script(dir.path(), "tool", "true");
  using F = impl::OpenSshAskpassRunnerFuncs;
  EXPECT_FALSE(F::isExecutableMissing((dir.path() / "tool").string(), std::nullopt));
  EXPECT_TRUE(F::isExecutableMissing((dir.path() / "other").string(), std::string("/usr/bin")));
  EXPECT_FALSE(F::isExecutableMissing("tool", "/nowhere;" + dir.path().string()));
  EXPECT_TRUE(F::isExecutableMissing("tool", std::string("/nowhere")));
  EXPECT_TRUE(F::isExecutableMissing("tool", std::nullopt));  // only the working directory is searched
}

// A Windows search path keeps the colon of each drive letter: "D:\tools\OpenSSH" is one entry there.
TEST(OpenSshAskpassRunner, ProgramSearchOnWindowsSplitsAtSemicolonsAlone) {
  TempDirectory dir("vpath");
  const fs::path drive = dir.path() / "D:tools";
  fs::create_directories(drive);
  script(drive, "sftp.exe", "true");
  using F = impl::OpenSshAskpassRunnerFuncs;
  using app::os::Os;
  EXPECT_FALSE(F::isExecutableMissing("sftp.exe", "/nowhere;" + drive.string(), Os::Windows));
  EXPECT_TRUE(F::isExecutableMissing("sftp.exe", "/nowhere;" + drive.string(), Os::Linux));  // the colon parts it there
  EXPECT_TRUE(F::isExecutableMissing("sftp.exe", "/nowhere:" + drive.string(), Os::Windows));
}

TEST(SshConnectionPool, SharesOneValidatedConnectionPerConnectionInfo) {
  LoopbackSshd sshd;
  const auto config = sshd.writeClientConfig("pool", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto firstHandler = std::make_shared<ScriptedPromptHandler>();
    auto secondHandler = std::make_shared<ScriptedPromptHandler>();
    auto firstConfig = std::make_shared<TestOpenSshConfig>(firstHandler);
    auto secondConfig = std::make_shared<TestOpenSshConfig>(secondHandler);
    const ConnectionInfo info = s.connectionTo(sshd, config);
    auto& pool = *s.components().sshConnectionService;
    auto first = co_await pool.connect(firstConfig, info);
    auto second = co_await pool.connect(secondConfig, info);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(first->sshConnectionId(), second->sshConnectionId());
    EXPECT_EQ(second->openSshConfig(), secondConfig);
    EXPECT_EQ(first->openSshConfig(), firstConfig);
    ConnectionInfo other = info;
    other.environment["X"] = "1";
    auto third = co_await pool.connect(firstConfig, other);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_NE(third->sshConnectionId(), first->sshConnectionId());
    EXPECT_EQ(first->sshConnectionId().id.rfind(LoopbackSshd::currentUser() + "@127.0.0.1:" + std::to_string(sshd.port()) + "#", 0), 0u);

    ConnectionInfo missing = info;
    missing.sshExecutablePath = "/no/such/ssh";
    std::string failure;
    try {
      co_await pool.connect(firstConfig, missing);
    } catch (const SshExecutableException& e) {
      failure = e.what();
      EXPECT_EQ(e.problem, SshExecutableProblem(executable_problem::FileNotFound{}));
    }
    EXPECT_EQ(failure, "The path '/no/such/ssh' doesn't point a valid OpenSSH client");
    EXPECT_EQ(pool.size(), 2u);
  });
}

TEST(SshConnectionId, EightHexDigitsOfTheHash) {
  using impl::OpenSshConnectionServiceImpl;
  ConnectionInfo info{.host = "box"};
  const auto id = OpenSshConnectionServiceImpl::generateId(info).id;
  EXPECT_EQ(id.size(), 3 + 1 + 8u);
  EXPECT_EQ(id.substr(0, 4), "box#");
  info.userName = "dev";
  info.port = 22;
  EXPECT_EQ(OpenSshConnectionServiceImpl::generateId(info).id.substr(0, 11), "dev@box:22#");
  EXPECT_EQ(OpenSshConnectionServiceImpl::generateId(info), OpenSshConnectionServiceImpl::generateId(info));
}

TEST(OpenSshAskpassRunner, DynamicProxyPortsComeFromTheRangeAndReturnAfterTheRun) {
  LoopbackSshd sshd;
  const auto config = sshd.writeClientConfig("proxy", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    auto openSshConfig = std::make_shared<TestOpenSshConfig>(handler);
    const int port = freeLoopbackPort();
    openSshConfig->range = app::network::PortRange(port, port);
    auto connection = co_await s.components().sshConnectionService->connect(openSshConfig, s.connectionTo(sshd, config));
    const std::vector<std::string> wait{"cat"};
    auto holder = co_await connection->executeCommand(wait, false, true, false);
    EXPECT_EQ(holder->getDynamicForwardingPort(), port);
    EXPECT_NE(std::find(holder->command().begin(), holder->command().end(), "127.0.0.1:" + std::to_string(port)),
              holder->command().end());
    bool refused = false;
    try {
      co_await connection->executeCommand(wait, false, true, false);
    } catch (const SshDynamicPortForwardingException& e) {
      refused = e.portRange == app::network::PortRange(port, port);
    }
    EXPECT_TRUE(refused);
    co_await holder->closeInput();
    EXPECT_EQ(co_await holder->awaitFinished(), 0);
    // The port goes back once the run's clean-up has run; the next run waits for it.
    std::shared_ptr<OpenSshProcess> next;
    while (!next) {
      bool busy = false;
      try {
        next = co_await connection->executeCommand(wait, false, true, false);
      } catch (const SshDynamicPortForwardingException&) {
        busy = true;
      }
      if (busy) co_await rt::Yield();
    }
    EXPECT_EQ(next->getDynamicForwardingPort(), port);
    next->close(true);
    co_await next->awaitFinished();
  });
}

TEST(OpenSshAskpassRunner, SftpFallsBackToTheBareProgramName) {
  LoopbackSshd sshd;
  TempDirectory dir("vsftp");
  const fs::path ssh = dir.path() / "ssh";
  fs::create_symlink("/usr/bin/ssh", ssh);  // a client without an sftp beside it
  const auto config = sshd.writeClientConfig("sftp", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    ConnectionInfo info = s.connectionTo(sshd, config);
    info.sshExecutablePath = ssh.string();
    auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler), info);
    auto sftp = co_await connection->startSftp();
    EXPECT_EQ(sftp->command().front(), "sftp");
    const std::string batch = "pwd\n";
    sftp->consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()));
    co_await sftp->closeInput();
    const Outcome outcome = co_await finish(sftp);
    EXPECT_EQ(outcome.exitCode, 0) << joinLines(outcome.errorOutput);
    EXPECT_NE(joinLines(outcome.output).find("Remote working directory"), std::string::npos) << joinLines(outcome.output);
  });
}

}  // namespace
}  // namespace app::daemon::openssh::testing
