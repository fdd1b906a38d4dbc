// The printf encoding, the deploy script with its variables, the texts of command and interactive mode,
// the script resources, and the shipped POSIX bootstrap run by dash and bash on the encoded text.

#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/sshdeploy/deploy_commands.h"
#include "daemon/sshdeploy/text_units.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace app::daemon::ssh::deploy {
namespace {

using D = DeployCommandsUtil;
using app::daemon::openssh::testing::runCommand;

class FixedScripts final : public DeployScriptSet {
 public:
  std::string posix = "echo body";
  std::string powershell = "Write-Host body\r\n";
  std::string getDeployShellScriptContent() const override { return posix; }
  std::string getDeployPowershellScriptContent() const override { return powershell; }
  std::string getPosixBootstrapScriptOneliner() const override { return ResourceDeployScripts("agent").getPosixBootstrapScriptOneliner(); }
  std::string getPowershellBootstrapScriptOneliner() const override {
    return ResourceDeployScripts("agent").getPowershellBootstrapScriptOneliner();
  }
};

std::string decodeBase64(const std::string& text) { return runCommand({"sh", "-c", "base64 -d"}, {}, text).output; }

size_t count(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

TEST(DeployCommands, PrintfEncoding) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases{
      {"a b", "a\\0040b"}, {"\n", "\\0012"}, {"'", "\\0047"}, {"\\", "\\0134"}, {"\u00e9", "\\0303\\0251"},
      {std::string(1, '\0'), "\\0000"}, {"azAZ09", "azAZ09"}, {"\xff", "\\0377"},
  };
  for (const auto& c : cases) EXPECT_EQ(D::encodeUtf8ToPrintfFormat(c.text), c.encoded);
}

TEST(DeployCommands, ChunksOfAThousandUnits) {
  EXPECT_EQ(D::encodeUtf8ToPrintfFormatChunked(""), "");
  EXPECT_EQ(count(D::encodeUtf8ToPrintfFormatChunked(std::string(1000, 'a')), '\n'), 0u);
  const auto two = D::encodeUtf8ToPrintfFormatChunked(std::string(1001, 'a'));
  EXPECT_EQ(count(two, '\n'), 1u);
  EXPECT_EQ(two.substr(two.find('\n') + 1), "a");
  EXPECT_EQ(count(D::encodeUtf8ToPrintfFormatChunked(std::string(2500, 'b')), '\n'), 2u);
  // A 4-byte character at units 1000 and 1001 moves whole into the second piece.
  const std::string text = std::string(999, 'c') + "\U0001F600" + "d";
  const auto lines = D::encodeUtf8ToPrintfFormatChunked(text);
  EXPECT_EQ(lines.substr(0, lines.find('\n')), std::string(999, 'c'));
  EXPECT_EQ(lines.substr(lines.find('\n') + 1), "\\0360\\0237\\0230\\0200d");
}

TEST(DeployCommands, PosixScriptSortsAndQuotesVariables) {
  FixedScripts scripts;
  EXPECT_EQ(D::prepareDeployScript({}, scripts), "echo body\n");
  const DeployVariables variables{{"b", "1"}, {"B", "it's"}, {"a", "$x"}};
  EXPECT_EQ(D::prepareDeployScript(variables, scripts), "B='it'\"'\"'s'\na='$x'\nb='1'\necho body\n");
}

TEST(DeployCommands, CommandModeTexts) {
  FixedScripts scripts;
  const DeployVariables variables{{"b", "it's"}, {"a", "$env:X"}};
  EXPECT_EQ(D::commandModeText(true, variables, scripts), "$b = 'it''s'\r\n$a = '$env:X'\r\nWrite-Host body\r\n\r\n~END BOOTSTRAP\r\n");
  EXPECT_EQ(D::commandModeText(true, {}, scripts), "\r\nWrite-Host body\r\n\r\n~END BOOTSTRAP\r\n");
  const auto posix = D::commandModeText(false, variables, scripts);
  EXPECT_EQ(posix, D::encodeUtf8ToPrintfFormatChunked("a='$env:X'\nb='it'\"'\"'s'\necho body\n") + "\n~END BOOTSTRAP\n");
}

TEST(DeployCommands, BootstrapCommandWords) {
  FixedScripts scripts;
  EXPECT_TRUE(D::getPosixBootstrapCommand(true, scripts).empty());
  const auto words = D::getPosixBootstrapCommand(false, scripts);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "/bin/sh");
  EXPECT_EQ(words[1], "-c");
  EXPECT_EQ(words[2], "'" + scripts.getPosixBootstrapScriptOneliner() + "'");
}

TEST(DeployCommands, WindowsStartsTypedIntoTheLoginShell) {
  FixedScripts scripts;
  const std::string prefix = "%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive -EncodedCommand ";
  EXPECT_EQ(prefix.size(), 103u);
  const std::string cmd = D::windowsBootstrapStart(true, scripts);
  ASSERT_EQ(cmd.rfind(prefix + "\"", 0), 0u);
  ASSERT_GT(cmd.size(), prefix.size() + 11);
  EXPECT_EQ(cmd.substr(cmd.size() - 10), "\" & exit\r\n");
  const std::string encoded = cmd.substr(prefix.size() + 1, cmd.size() - prefix.size() - 11);
  const std::string oneliner = fromUtf16(decodeBase64(encoded), false);
  EXPECT_EQ(oneliner, scripts.getPowershellBootstrapScriptOneliner());
  EXPECT_EQ(utf16Length(oneliner), 323u);
  const std::string ps = D::windowsBootstrapStart(false, scripts);
  EXPECT_EQ(ps, "& \"$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -NonInteractive -EncodedCommand " +
                    encoded + "; exit\r\n");
}

TEST(DeployScripts, Resources) {
  const ResourceDeployScripts agent("agent");
  EXPECT_EQ(agent.getResourcePath("ssh-deploy-script.ps1"), "agent/ssh-deploy-script.ps1");
  const std::string bootstrap = agent.getPowershellBootstrapScriptOneliner();
  EXPECT_EQ(bootstrap.rfind("Write-Host ''; Write-Host '~STATE:' 'in bootstrap'; ", 0), 0u);
  EXPECT_EQ(bootstrap.substr(bootstrap.size() - 14), "Start-Sleep 10");
  EXPECT_EQ(agent.getPowershellBootstrapScriptOneliner(), ResourceDeployScripts("ombrix").getPowershellBootstrapScriptOneliner());
  const std::string ps = agent.getDeployPowershellScriptContent();
  EXPECT_EQ(count(ps, '\n'), count(ps, '\r'));
  EXPECT_EQ(agent.getDeployShellScriptContent().find("#!"), std::string::npos);
  EXPECT_THROW(ResourceDeployScripts("missing").getDeployShellScriptContent(), quill::util::IllegalStateException);
}

// A resource folder with hand-made PowerShell files, to check the line rules.
class InlineResources final : public ResourceDeployScripts {
 public:
  explicit InlineResources(std::string utf16le) : ResourceDeployScripts("inline"), bytes_(std::move(utf16le)) {}
  std::string getResourceAsString(const std::string& path, ResourceCharset charset) const override {
    if (charset == ResourceCharset::Utf16) return fromUtf16(bytes_, false);
    return ResourceDeployScripts::getResourceAsString(path, charset);
  }

 private:
  std::string bytes_;
};

TEST(DeployScripts, PowershellLineRules) {
  EXPECT_EQ(InlineResources(toUtf16Le("# note\r\n\r\n  Write-Host 1  \r\n#x\r\n")).getPowershellBootstrapScriptOneliner(), "Write-Host 1");
  try {
    InlineResources(toUtf16Le("a\r\nb\r\n")).getPowershellBootstrapScriptOneliner();
    FAIL() << "two code lines";
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_EQ(std::string(e.what()).find("Expecting one and only line from bootstrap 'inline/ssh-deploy-bootstrap.ps1', but got:\na\nb"), 0u)
        << e.what();
  }
  EXPECT_EQ(InlineResources(toUtf16Le("a\nb\n")).getDeployPowershellScriptContent(), "a\r\nb\r\n");
  EXPECT_EQ(InlineResources(toUtf16Le("a\r\nb\r\n")).getDeployPowershellScriptContent(), "a\r\nb\r\n");
}

// The shipped bootstrap, run as the remote command would be, reads the encoded script and runs it.
TEST(DeployCommands, BootstrapDecodesByteExactUnderDashAndBash) {
  FixedScripts scripts;
  const std::string value = "q' \"d\" $HOME `id` back\\slash\nline2\t\u00e9\u2603 " + std::string(990, 'x') + "\U0001F600end\\0101";
  scripts.posix = "printf '%s' \"$VALUE\" | od -An -v -tx1 | tr -d ' \\n'; echo; echo done";
  const std::string input = D::commandModeText(false, {{"VALUE", value}}, scripts) + "ignored after the end\n";
  std::string expectedHex;
  for (unsigned char c : value) {
    static const char* digits = "0123456789abcdef";
    expectedHex += digits[c >> 4];
    expectedHex += digits[c & 15];
  }
  for (const std::string shell : {"/bin/dash", "/bin/bash"}) {
    if (!std::filesystem::exists(shell)) continue;
    const auto result = runCommand({shell, "-c", scripts.getPosixBootstrapScriptOneliner()}, {}, input);
    EXPECT_NE(result.output.find("~STATE: in bootstrap\n"), std::string::npos) << shell << result.output;
    EXPECT_NE(result.output.find("~STATE: executing deploy script\n" + expectedHex + "\ndone"), std::string::npos) << shell << "\n"
                                                                                                                << result.output;
  }
}

}  // namespace
}  // namespace app::daemon::ssh::deploy
