// The Windows road through a fake login shell (sshd's ForceCommand) that plays cmd.exe, Windows
// PowerShell and PowerShell 7: the missing /bin/sh gives the interactive redeploy, the bootstrap start is
// typed in cmd.exe syntax and again in PowerShell syntax when refused, and the script follows in
// PowerShell form.

#include "applib/logger/recording_logger.h"
#include "daemon/sshdeploy/deploy_session.h"
#include "daemon/sshdeploy/tests/deploy_fixture.h"
#include "daemon/sshdeploy/text_units.h"

#include <gtest/gtest.h>

#include <sstream>

namespace app::daemon::ssh::deploy::testing {
namespace {

using app::logger::Level;
using app::logger::RecordingLogger;

class Callbacks final : public SshDeployOutputCallbacks<std::string>, public SshDeployDownloadRequestHandler, public SshDeployLoggingCallbacks {
 public:
  std::optional<std::string> tryParseResult(const std::string& line) override {
    return SshDeployLineProtocol::extractJsonPayload(line, "~RESULT: ");
  }
  Task<void> handleCustomStdoutLine(std::string) override { co_return; }
  Task<void> handleDownloadRequest(std::string, std::string, std::shared_ptr<SshConnection>, std::shared_ptr<SshProcess>, bool) override {
    throw quill::util::IllegalStateException("no downloads here");
  }
  std::string getLogMessagePrefix(const std::string& environmentId, const std::string&) override { return environmentId + ": "; }
};

class Scripts final : public DeployScriptSet {
 public:
  std::string getDeployShellScriptContent() const override { return "echo posix"; }
  std::string getDeployPowershellScriptContent() const override { return "Write-Host 'deploying'\r\n"; }
  std::string getPosixBootstrapScriptOneliner() const override { return ResourceDeployScripts("agent").getPosixBootstrapScriptOneliner(); }
  std::string getPowershellBootstrapScriptOneliner() const override {
    return ResourceDeployScripts("agent").getPowershellBootstrapScriptOneliner();
  }
};

// Keeps the records and, with VELMORA_DEPLOY_TEST_LOG set, shows them on standard error.
class ShownLogger final : public RecordingLogger {
 public:
  using RecordingLogger::log;
  void log(const app::logger::LogMessage& message) override {
    if (std::getenv("VELMORA_DEPLOY_TEST_LOG")) std::fprintf(stderr, "deploy: %s\n", message.message.value_or("").c_str());
    RecordingLogger::log(message);
  }
};

struct Recorded {
  std::vector<std::string> typed;
  std::vector<std::string> oneliners;
  std::vector<std::string> script;
};

std::string decodeBase64(const std::string& text) { return runCommand({"sh", "-c", "base64 -d"}, {}, text).output; }

Recorded readRecord(const std::filesystem::path& file) {
  Recorded recorded;
  std::istringstream lines(readFile(file));
  std::string kind;
  std::string data;
  while (lines >> kind >> data) {
    const std::string bytes = decodeBase64(data);
    if (kind == "typed") recorded.typed.push_back(bytes);
    if (kind == "oneliner") recorded.oneliners.push_back(fromUtf16(bytes, false));
    if (kind == "script") recorded.script.push_back(bytes);
  }
  return recorded;
}

struct WindowsRun {
  DeploymentResult<std::string> result = deployment_result::PowershellCoreNotSupported{};
  std::vector<RecordingConnection::Started> commands;
  Recorded recorded;
  std::vector<std::string> info;
  std::vector<std::string> interactiveInputs;
  std::vector<std::string> errorOutput;
};

WindowsRun deployThrough(const std::string& mode, DeploymentTarget target = DeploymentTarget::Auto) {
  TempDirectory dir("vwin");
  const auto record = dir.path() / "record";
  LoopbackSshd sshd({.extraConfig = {"ForceCommand /usr/bin/python3 " FAKE_WINDOWS_SHELL " " + mode + " " + record.string()}});
  WindowsRun run;
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    auto logger = std::make_shared<ShownLogger>();
    auto callbacks = std::make_shared<Callbacks>();
    auto scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
    SshDeploySession<std::string> session(target, connection, scope, {{"B", "it's"}, {"A", "$(Get-Date) `n"}}, "env-1",
                                          logger, std::make_shared<Scripts>(), callbacks, callbacks, callbacks);
    run.result = co_await session.deployEverything();
    if (auto* connected = std::get_if<deployment_result::Connected<std::string>>(&run.result)) connected->process->close(true);
    run.commands = connection->commands();
    if (connection->processes().size() == 2u) run.interactiveInputs = connection->processes()[1]->inputs();
    run.info = logger->messages(Level::INFO);
    run.errorOutput = session.getErrorOutput();
    scope.job()->Cancel();
  });
  run.recorded = readRecord(record);
  return run;
}

void expectInteractiveRedeploy(const WindowsRun& run) {
  ASSERT_EQ(run.commands.size(), 2u);
  EXPECT_EQ(run.commands[0].words.size(), 3u);
  EXPECT_FALSE(run.commands[0].allocatePty);
  EXPECT_TRUE(run.commands[1].words.empty());
  EXPECT_TRUE(run.commands[1].allocatePty);
  EXPECT_NE(std::find(run.info.begin(), run.info.end(),
                      "env-1: redeploying \u2014 Detected remote Windows OS. Should redeploy in interactive mode."),
            run.info.end());
  // The error lines of both attempts.
  auto has = [&](const std::string& prefix) {
    return std::any_of(run.errorOutput.begin(), run.errorOutput.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("The system cannot find the path specified.") || has("    + CategoryInfo          : ObjectNotFound"));
  EXPECT_TRUE(has("debug2: shell request accepted"));
}

TEST(WindowsRoad, CommandPromptGetsTheCmdForm) {
  const WindowsRun run = deployThrough("cmd");
  auto* connected = std::get_if<deployment_result::Connected<std::string>>(&run.result);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->result, "{\"windows\":true}");
  expectInteractiveRedeploy(run);
  Scripts scripts;
  ASSERT_EQ(run.interactiveInputs.size(), 2u);
  const std::string& typed = run.interactiveInputs[0];
  EXPECT_EQ(typed, DeployCommandsUtil::windowsBootstrapStart(true, scripts));
  EXPECT_EQ(typed.substr(0, 103), "%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive -EncodedCommand ");
  EXPECT_EQ(typed.substr(typed.size() - 9), " & exit\r\n");
  ASSERT_EQ(run.recorded.oneliners.size(), 1u);
  EXPECT_EQ(run.recorded.oneliners[0], scripts.getPowershellBootstrapScriptOneliner());
  EXPECT_EQ(utf16Length(run.recorded.oneliners[0]), 323u);
  EXPECT_EQ(run.interactiveInputs[1], "$B = 'it''s'\r\n$A = '$(Get-Date) `n'\r\nWrite-Host 'deploying'\r\n\r\n~END BOOTSTRAP\r\n");
  // The fake shell read the script up to the end line (a line feed left over from its terminal's cooked
  // mode may stand before it).
  ASSERT_FALSE(run.recorded.script.empty());
  EXPECT_EQ(run.recorded.script.back(), "~END BOOTSTRAP\r\n");
}

TEST(WindowsRoad, PowershellRefusesTheCmdFormAndGetsItsOwn) {
  const WindowsRun run = deployThrough("powershell");
  ASSERT_NE(std::get_if<deployment_result::Connected<std::string>>(&run.result), nullptr);
  expectInteractiveRedeploy(run);
  Scripts scripts;
  ASSERT_EQ(run.interactiveInputs.size(), 3u);
  EXPECT_EQ(run.interactiveInputs[0], DeployCommandsUtil::windowsBootstrapStart(true, scripts));
  EXPECT_EQ(run.interactiveInputs[1], DeployCommandsUtil::windowsBootstrapStart(false, scripts));
  EXPECT_EQ(run.recorded.typed.size(), 2u);
  EXPECT_EQ(run.interactiveInputs[1].rfind("& \"$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile", 0), 0u);
  ASSERT_EQ(run.recorded.oneliners.size(), 1u);
  EXPECT_EQ(run.recorded.oneliners[0], scripts.getPowershellBootstrapScriptOneliner());
}

TEST(WindowsRoad, PowershellSevenIsNotSupported) {
  const WindowsRun run = deployThrough("pwsh7");
  EXPECT_NE(std::get_if<deployment_result::PowershellCoreNotSupported>(&run.result), nullptr);
  expectInteractiveRedeploy(run);
}

TEST(WindowsRoad, AKnownWindowsHostStartsInteractive) {
  const WindowsRun run = deployThrough("cmd", DeploymentTarget::Windows);
  ASSERT_NE(std::get_if<deployment_result::Connected<std::string>>(&run.result), nullptr);
  ASSERT_EQ(run.commands.size(), 1u);
  EXPECT_TRUE(run.commands[0].words.empty());
  EXPECT_TRUE(run.commands[0].allocatePty);
  for (const auto& line : run.info) EXPECT_EQ(line.find("redeploying"), std::string::npos) << line;
}

}  // namespace
}  // namespace app::daemon::ssh::deploy::testing
