// Quoting of values for a POSIX shell and PowerShell, and the commands built from them; the POSIX forms
// are checked against a real /bin/sh.

#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/sshdeploy/text_units.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app::daemon::ssh::deploy {
namespace {

using F = FileTransferFuncs;
using app::daemon::openssh::testing::runCommand;
using app::daemon::openssh::testing::TempDirectory;

std::string decodeBase64(const std::string& text) {
  const auto result = runCommand({"sh", "-c", "base64 -d"}, {}, text);
  return result.output;
}

const std::vector<std::string>& awkwardValues() {
  static const std::vector<std::string> values{
      "", "'", "it's", "a b", "$HOME", "`id`", "back\\slash", "line\nfeed", "$(echo x)", "\"dq\"", "caf\u00e9 \u2019 \U0001F600", "''''",
  };
  return values;
}

TEST(RemoteQuoting, ShellStringForms) {
  EXPECT_EQ(F::shellString(""), "''");
  EXPECT_EQ(F::shellString("'"), "''\"'\"''");
  EXPECT_EQ(F::shellString("'").size(), 7u);
  EXPECT_EQ(F::shellString("a\u2019b"), "'a\u2019b'");
  EXPECT_EQ(F::shellString("$x `y` \\z\n"), "'$x `y` \\z\n'");
}

TEST(RemoteQuoting, ShellStringSurvivesARealShell) {
  for (const auto& value : awkwardValues()) {
    const auto result = runCommand({"/bin/sh", "-c", "printf '%s' " + F::shellString(value)});
    EXPECT_EQ(result.output, value);
  }
}

TEST(RemoteQuoting, PowershellStringDoublesEveryQuote) {
  EXPECT_EQ(F::powershellString(""), "''");
  EXPECT_EQ(F::powershellString("'"), "''''");
  EXPECT_EQ(F::powershellString("it's"), "'it''s'");
  EXPECT_EQ(F::powershellString("\u2018a\u2019b\u201Ac\u201Bd"), "'\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd'");
  EXPECT_EQ(F::powershellString("$(Get-Date) `n \"x\""), "'$(Get-Date) `n \"x\"'");
}

TEST(RemoteQuoting, PowershellCommandIsEncoded) {
  const auto words = F::powershellCommand("Write-Host 'caf\u00e9 \U0001F600'");
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 4),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  EXPECT_EQ(words[4].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
  const std::string bytes = decodeBase64(words[4]);
  EXPECT_EQ(fromUtf16(bytes, false), "$ErrorActionPreference = 'Stop'; Write-Host 'caf\u00e9 \U0001F600'");
  EXPECT_NE(static_cast<unsigned char>(bytes[0]), 0xFF);  // no byte-order mark
}

TEST(RemoteQuoting, UploadCommands) {
  const auto windows = F::fileUploadCommand("C:\\Users\\o'neil\\a b.zip", true);
  ASSERT_EQ(windows.size(), 5u);
  EXPECT_NE(fromUtf16(decodeBase64(windows[4]), false).find("[System.IO.File]::Open('C:\\Users\\o''neil\\a b.zip', [System.IO.FileMode]::Create"),
            std::string::npos);
  EXPECT_EQ(F::fileUploadCommand("/tmp/x", false),
            (std::vector<std::string>{"sh", "-c", "'umask 077; cat > '\"'\"'/tmp/x'\"'\"''"}));
}

TEST(RemoteQuoting, PosixUploadCommandNamesExactlyThatFile) {
  TempDirectory dir("vquote");
  for (const std::string name : {"plain", "a b", "it's", "$x `y`", "two  blanks"}) {
    const auto path = (dir.path() / name).string();
    const auto words = F::fileUploadCommand(path, false);
    ASSERT_EQ(words.size(), 3u);
    // The login shell joins the words with blanks and parses them again.
    const auto result = runCommand({"/bin/sh", "-c", words[0] + " " + words[1] + " " + words[2]}, {}, "content of " + name);
    EXPECT_EQ(result.exitCode, 0) << name;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "content of " + name);
  }
}

}  // namespace
}  // namespace app::daemon::ssh::deploy
