// The marker lines, the cleaning of terminal output and the tests on ssh's diagnostic lines.

#include "applib/logger/recording_logger.h"
#include "daemon/sshdeploy/line_protocol.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app::daemon::ssh::deploy {
namespace {

using P = SshDeployLineProtocol;
using app::logger::Level;
using app::logger::RecordingLogger;

TEST(DeployLineProtocol, ExitCodeLines) {
  struct Case {
    std::string line;
    std::optional<int32_t> value;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"~EXIT-CODE:   84 ", 84, std::nullopt},
      {"~EXIT-CODE: +7", 7, std::nullopt},
      {"~EXIT-CODE: -1", -1, std::nullopt},
      {"~EXIT-CODE: \u00a042\u00a0", 42, std::nullopt},
      {"~EXIT-CODE: 2147483647", 2147483647, std::nullopt},
      {"~EXIT-CODE: -2147483648", -2147483648LL, std::nullopt},
      {"~EXIT-CODE: 2147483648", std::nullopt,
       "Could not convert exit code string to int: 2147483648 (from ~EXIT-CODE: 2147483648)"},
      {"~EXIT-CODE: ", std::nullopt, "Could not convert exit code string to int:  (from ~EXIT-CODE: )"},
      {"~EXIT-CODE: +-3", std::nullopt, "Could not convert exit code string to int: +-3 (from ~EXIT-CODE: +-3)"},
      {"~EXIT-CODE: 3x", std::nullopt, "Could not convert exit code string to int: 3x (from ~EXIT-CODE: 3x)"},
      {"~EXIT-CODE:5", std::nullopt, std::nullopt},
      {" ~EXIT-CODE: 5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    EXPECT_EQ(P::parseDeployExitCode(c.line, logger), c.value) << c.line;
    const auto errors = logger.messages(Level::ERROR);
    if (c.error) {
      EXPECT_EQ(errors, std::vector<std::string>{*c.error}) << c.line;
    } else {
      EXPECT_TRUE(logger.records.empty()) << c.line;
    }
  }
}

TEST(DeployLineProtocol, MainInstancePidIsSixtyFourBit) {
  RecordingLogger logger;
  EXPECT_EQ(P::parseDeployMainInstancePid("~MAIN_INSTANCE_PID 4294967296", logger), 4294967296LL);
  EXPECT_TRUE(logger.records.empty());
  EXPECT_EQ(P::parseDeployMainInstancePid("~MAIN_INSTANCE_PID abc", logger), std::nullopt);
  EXPECT_EQ(logger.messages(Level::ERROR),
            std::vector<std::string>{"Could not convert main instance PID string to long: abc (from ~MAIN_INSTANCE_PID abc)"});
  EXPECT_EQ(P::parseDeployMainInstancePid("~MAIN_INSTANCE_PID: 5", logger), std::nullopt);
}

TEST(DeployLineProtocol, SimpleMarkers) {
  EXPECT_EQ(P::extractDeployError("~ERROR: "), std::optional<std::string>(""));
  EXPECT_EQ(P::extractDeployError("~ERROR:  two blanks "), std::optional<std::string>(" two blanks "));
  EXPECT_EQ(P::extractDeployError("~ERROR:x"), std::nullopt);
  EXPECT_TRUE(P::isEndDeployScriptLine("~END DEPLOY SCRIPT"));
  EXPECT_TRUE(P::isEndDeployScriptLine("~END DEPLOY SCRIPT\r"));
  EXPECT_TRUE(P::isEndDeployScriptLine("~END DEPLOY SCRIPT and more"));
  EXPECT_FALSE(P::isEndDeployScriptLine(" ~END DEPLOY SCRIPT"));
  EXPECT_TRUE(P::isInDeployBootstrapState("user@host:~$ ~STATE: in bootstrap"));
  EXPECT_TRUE(P::isInDeployBootstrapState("~STATE: in bootstrap"));
  EXPECT_FALSE(P::isInDeployBootstrapState("~STATE: in Bootstrap"));
}

TEST(DeployLineProtocol, DownloadRequests) {
  using R = DownloadFileRequest;
  EXPECT_EQ(P::parseDeployDownloadFileRequest("~STATE: download file  https://x/a.tar.gz  :::  /tmp/a b.tmp.12 "),
            (R{"https://x/a.tar.gz", "/tmp/a b.tmp.12"}));
  EXPECT_EQ(P::parseDeployDownloadFileRequest("~STATE: download file u:::p:::third"), (R{"u", "p"}));
  EXPECT_EQ(P::parseDeployDownloadFileRequest("~STATE: download file :::"), (R{"", ""}));
  EXPECT_EQ(P::parseDeployDownloadFileRequest("~STATE: download filex:::y"), std::nullopt);
  EXPECT_THROW(P::parseDeployDownloadFileRequest("~STATE: download file no-separator"), quill::util::IndexOutOfBoundsException);
  EXPECT_EQ(toString(R{"u", "p"}), "DownloadFileRequest(url=u, remotePath=p)");
}

TEST(DeployLineProtocol, JsonPayloads) {
  const std::string prefix = "~RESULT: ";
  EXPECT_EQ(P::extractJsonPayload("~RESULT: {\"a\": 1, \"b\": [true, null]} trailing words", prefix),
            std::optional<std::string>("{\"a\":1,\"b\":[true,null]}"));
  EXPECT_EQ(P::extractJsonPayload("~RESULT: {\"z\":1,\"a\":2}{\"second\":3}", prefix), std::optional<std::string>("{\"z\":1,\"a\":2}"));
  EXPECT_EQ(P::extractJsonPayload("~RESULT: word {\"a\":1}", prefix), std::nullopt);
  EXPECT_EQ(P::extractJsonPayload("~RESULT: [1]", prefix), std::nullopt);
  EXPECT_EQ(P::extractJsonPayload("~RESULT:    ", prefix), std::nullopt);
  EXPECT_EQ(P::extractJsonPayload("~OTHER: {}", prefix), std::nullopt);
  EXPECT_THROW(P::extractJsonPayload("~RESULT: {", prefix), nlohmann::json::exception);
  EXPECT_EQ(P::extractJsonPayload("~SELF-CHECK:{\"pid\":3}", "~SELF-CHECK:"), std::optional<std::string>("{\"pid\":3}"));
  EXPECT_EQ(P::extractJsonPayload("~SELF-CHECK:  {\"pid\":3}", "~SELF-CHECK:"), std::optional<std::string>("{\"pid\":3}"));
}

TEST(DeployLineProtocol, JsonDebugEntriesAreMasked) {
  auto recording = std::make_shared<RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(recording);
  const auto mask = hidePayloadAfter("~RESULT: ");
  EXPECT_EQ(P::extractJsonPayload("~RESULT: secret-token", "~RESULT: ", mask), std::nullopt);
  handle.close();
  const auto debug = recording->messages(Level::DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Tried to parse line: ~RESULT: <hidden>. It's not a JSON (does not start with '{'");
  EXPECT_EQ(recording->records[0].tags, std::vector<std::string>{"SharedDeployUtil"});
}

TEST(DeployLineProtocol, StripEscapeSequences) {
  const std::string esc = "\x1b";
  struct Case {
    std::string raw;
    std::string clean;
  };
  const std::vector<Case> cases{
      {esc + "]0;C:\\Windows\\system32\\cmd.exe\a~STATE: in bootstrap", "~STATE: in bootstrap"},
      {esc + "]0;c:\\WINDOWS\\System32\\CONHOST.EXE\aok", "ok"},
      {esc + "[1;32;40mgreen" + esc + "[0m", "green"},
      {esc + "[?25lhidden cursor" + esc + "[?25h", "hidden cursor"},
      {"a\tb\rc", "abc"},
      {"prompt junk\bkept\bmore", "keptmore"},
      {esc + "[12~x", "~x"},
      {esc + "Xrest", "Xrest"},
      {"del\x7f stays", "del\x7f stays"},
      {"caf\u00e9 \u2603", "caf\u00e9 \u2603"},
  };
  for (const auto& c : cases) EXPECT_EQ(P::stripEscapeSequences(c.raw), c.clean) << c.raw;
}

TEST(DeployLineProtocol, SshDiagnosticLines) {
  EXPECT_FALSE(P::isMaybePowershellCore("PowerShell 7"));
  EXPECT_TRUE(P::isMaybePowershellCore("banner: PowerShell 7.4.1"));
  EXPECT_FALSE(P::isMaybePowershellCore("powershell 7.4"));
  EXPECT_TRUE(P::isMissingPosixShellLine("+ CategoryInfo : ObjectNotFound: (/bin/sh:String) [], CommandNotFoundException"));
  EXPECT_TRUE(P::isMissingPosixShellLine("The system cannot find the path specified."));
  EXPECT_FALSE(P::isMissingPosixShellLine("sh: not found"));
  EXPECT_TRUE(P::isRemoteWindowsOpenSshLine("debug1: Remote protocol version 2.0, remote software version OpenSSH_for_Windows_8.1"));
  EXPECT_FALSE(P::isRemoteWindowsOpenSshLine("debug1: Remote protocol version 2.0, remote software version OpenSSH_9.2p1"));
  EXPECT_FALSE(P::isRemoteWindowsOpenSshLine("x debug1: Remote protocol, remote software version OpenSSH_for_Windows"));
  EXPECT_TRUE(P::isSshShellRequestAcceptedLine("debug2: shell request accepted on channel 0"));
  EXPECT_TRUE(P::isSshShellRequestAcceptedLine("debug1: mux_client_request_session: master session id: 2"));
  EXPECT_FALSE(P::isSshShellRequestAcceptedLine("debug2: shell request accepted"));
  EXPECT_TRUE(P::isUselessSshDebugLine("debug2: channel 0: rcvd adjust 65536"));
  EXPECT_TRUE(P::isUselessSshDebugLine("debug2: channel 12: written 1"));
  EXPECT_FALSE(P::isUselessSshDebugLine("debug2: channel 0: rcvd"));
  EXPECT_FALSE(P::isUselessSshDebugLine(" debug2: channel 0: rcvd adjust"));
  EXPECT_FALSE(P::isUselessSshDebugLine("debug2: channel 0: open confirm"));
}

TEST(DeployLineProtocol, CapturedOutputTextForm) {
  EXPECT_EQ(toString(CapturedSshOutput{"abc", false}), "abc");
  EXPECT_EQ(toString(CapturedSshOutput{"abc", true}), "abc\n[Output truncated]");
}

}  // namespace
}  // namespace app::daemon::ssh::deploy
