// How a failed deploy is explained and classified, the remote kill command, and the two deploy scripts
// as the daemon sends them (the PowerShell one and the Windows forms can only be read here).
#include "daemon/toolagent/deploy/deployer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app::daemon::agent::deploy {
namespace {

namespace se = app::ssh::ssh_error;
using deploy_result::ProcessFailed;

TEST(DeployOutcomes, InsufficientDiskSpaceIsReadFromEitherScriptsMessage) {
  const std::string posix = "Error: Free disk space under '/home/u/.cache' is less than 200 MB. Only 12 MB is free";
  const std::string windows = "EXIT_NO_DISK_SPACE Free disk space on C:\\ is less than 200 MB: only 7 MB is free";
  const struct {
    std::optional<int32_t> exitCode;
    std::optional<std::string> scriptError;
    std::optional<InsufficientDiskSpace> expected;
  } cases[] = {
      {82, posix, InsufficientDiskSpace{"/home/u/.cache", 200, 12}},
      {82, windows, InsufficientDiskSpace{"C:\\", 200, 7}},
      {83, posix, std::nullopt},
      {82, std::nullopt, std::nullopt},
      {82, "Error: Free disk space under '/x' is less than 200 MB. Only 3000000000 MB is free", std::nullopt},
      {82, "something else", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InsufficientDiskSpace::parse(c.exitCode, c.scriptError), c.expected) << c.scriptError.value_or("none");
  }
  EXPECT_EQ(toString(InsufficientDiskSpace{"/p", 1, 2}), "InsufficientDiskSpace(path=/p, requiredMb=1, freeMb=2)");
}

TEST(DeployOutcomes, ClassifiersLookAtTheExitCodeAndTheErrorKinds) {
  const se::KeyPermissionDenied denied{"/k"};
  const struct {
    std::vector<app::ssh::SshError> errors;
    std::optional<int32_t> exitCode;
    bool authentication;
    bool noRoute;
    std::optional<se::KeyPermissionDenied> key;
  } cases[] = {
      {{se::AuthenticationError{}}, 0, false, false, std::nullopt},
      {{se::AuthenticationError{}}, std::nullopt, true, false, std::nullopt},
      {{denied}, 255, false, false, std::nullopt},
      {{se::NoRouteToHost{}, denied, se::AuthenticationError{}, se::KeyPermissionDenied{"/second"}}, 255, true, true, denied},
      {{se::NoRouteToHost{}}, 0, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ProcessFailed failed{c.errors, c.exitCode, {}, std::nullopt};
    EXPECT_EQ(failed.isAuthenticationProblem(), c.authentication) << toString(failed);
    EXPECT_EQ(failed.isNoRouteToHost(), c.noRoute) << toString(failed);
    EXPECT_EQ(failed.findKeyPermissionDenied(), c.key) << toString(failed);
  }
}

TEST(DeployOutcomes, FailureDescriptionsAndTheExceptionMessage) {
  const std::vector<std::string> seven = {"one", "two", "three", "four", "five", "six", "seven"};
  const std::vector<app::ssh::SshError> two = {se::AuthenticationError{}, se::NoRouteToHost{}};
  const std::string errorsText = "Errors: " + app::ssh::toString(two[0]) + ", " + app::ssh::toString(two[1]);
  EXPECT_EQ(describeDeployFailureCause(two, "ignored", seven), errorsText);
  EXPECT_EQ(describeDeployFailureCause({}, "Self check failed", seven), "Script error: Self check failed");
  EXPECT_EQ(describeDeployFailureCause({}, std::nullopt, seven), "No classified error. Stderr tail: three | four | five | six | seven");
  EXPECT_EQ(describeDeployFailureCause({}, std::nullopt, {}), "No error");
  EXPECT_EQ(DeployExceptions::ProcessFailed(ProcessFailed{{}, 86, {}, "no java"}).what(), std::string("Exit Code: 86. Script error: no java"));
  EXPECT_EQ(std::string(DeployExceptions::ProcessFailed(ProcessFailed{{}, std::nullopt, {}, std::nullopt}).what()).rfind("Exit Code: null. ", 0), 0u);
  const auto cause = std::make_exception_ptr(quill::util::IOException("Failed to upload file 'x'"));
  const DeployExceptions::UploadError upload(cause);
  EXPECT_EQ(upload.cause(), cause);
  EXPECT_NE(std::string(upload.what()).find("Failed to upload file 'x'"), std::string::npos);
}

TEST(DeployOutcomes, BlockingExitCodesAndTheKillCommand) {
  for (const std::optional<int32_t> code : {std::optional<int32_t>(), std::optional<int32_t>(0), std::optional<int32_t>(54), std::optional<int32_t>(55)}) {
    EXPECT_TRUE(DaemonAgentDeployer::blocksDeploy(code));
  }
  for (const int32_t code : {1, 82, 83, 85, 90, 255}) EXPECT_FALSE(DaemonAgentDeployer::blocksDeploy(code)) << code;
  EXPECT_EQ(DaemonAgentDeployer::killCommand(4242, false), (std::vector<std::string>{"kill", "-KILL", "4242"}));
  EXPECT_EQ(DaemonAgentDeployer::killCommand(4242, true), (std::vector<std::string>{"taskkill.exe", "/F", "/PID 4242"}));
  for (const int64_t pid : {int64_t{-1}, int64_t{0}, int64_t{2147483648}}) EXPECT_FALSE(DaemonAgentDeployer::isKillablePid(pid)) << pid;
  for (const int64_t pid : {int64_t{1}, int64_t{2147483647}}) EXPECT_TRUE(DaemonAgentDeployer::isKillablePid(pid)) << pid;
}

TEST(DeployOutcomes, DumpFilterHidesTheResultLineAndOnDeployingRunsOncePerSession) {
  const auto& filter = *AgentDeploymentSshOutputDumpFilter::instance();
  EXPECT_EQ(filter.process("~RESULT: {\"authToken\":\"t\"}"), "~RESULT: <hidden>");
  EXPECT_EQ(filter.process("~DEBUG: x"), "~DEBUG: x");
  int calls = 0;
  auto inner = std::make_shared<AgentDeploymentOutputCallbacks>("env", app::logger::Companion::instance());
  DeployStageOutputCallbacks stage(inner, [&] { ++calls; });
  quill::runtime::RunBlocking([&]() -> Task<void> {
    co_await stage.handleCustomStdoutLine("~DEBUG: in deploy script");
    co_await stage.handleCustomStdoutLine("second");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(stage.sawWindowsScript());
  DeployStageOutputCallbacks windows(inner, [] {});
  quill::runtime::RunBlocking([&]() -> Task<void> { co_await windows.handleCustomStdoutLine(DeployStageOutputCallbacks::kWindowsScriptLine); });
  EXPECT_TRUE(windows.sawWindowsScript());
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DeployScriptTexts, PowershellResourceIsUtf16WithCrLfAndSpeaksTheMarkers) {
  const std::string raw = readBytes(AGENT_DEPLOY_SOURCE_DIR "/agent/ssh-deploy-script.ps1");
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), std::string("\xFF\xFE"));
  const std::string text = DeployScripts::instance()->getDeployPowershellScriptContent();
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80u) << "ASCII only, at " << i;
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "CR LF only, at " << i;
    }
  }
  for (const std::string expected :
       {"Set-StrictMode -Version 3.0", DeployStageOutputCallbacks::kWindowsScriptLine, "~STATE: download file ${url}:::$temporary",
        "if ($line -eq \"~END DOWNLOAD FILE $url\")", "\"~ERROR: Free disk space on \" + $info.Name + \" is less than \" + $MIN_FREE_MB + \" MB: only \"",
        "Die \"EXIT_TAR_MISSING\" \"'tar' command is required, could not continue\"",
        "Write-Output \"~ERROR: $codeName $message\"", "$offline_part$forceful_part --structured-logging --detach agent",
        "Write-Output \"~END DEPLOY SCRIPT\"", "Write-Output \"~EXIT-CODE: $LASTEXITCODE\"", "& cmd.exe /c $run_script_file"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_LT(text.find("--offline-mode"), text.find("--run-as-main-instance")) << "offline before forceful in the run script";
}

TEST(DeployScriptTexts, PosixScriptArrivesWithoutCommentsAndInTheEnginesForm) {
  const std::string text = DeployScripts::instance()->getDeployShellScriptContent();
  EXPECT_EQ(text.find("#!/bin/sh"), std::string::npos);
  EXPECT_EQ(text.find("\r"), std::string::npos);
  EXPECT_EQ(text.rfind("set -eu\n", 0), 0u);
  EXPECT_LT(text.find("\"--run-as-main-instance\""), text.find("\"--offline-mode\""));
  const std::string bootstrap = DeployScripts::instance()->getPosixBootstrapScriptOneliner();
  EXPECT_NE(bootstrap.find("~STATE: in bootstrap"), std::string::npos) << "the engine's own bootstrap";
}

}  // namespace
}  // namespace app::daemon::agent::deploy
