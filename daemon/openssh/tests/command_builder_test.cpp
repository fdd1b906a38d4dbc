// Command lines and environments of ssh, sftp and ssh -G, as a golden table.

#include "daemon/openssh/impl/command_builder.h"

#include <gtest/gtest.h>

namespace app::daemon::openssh::impl {
namespace {

using Args = std::vector<std::string>;
// The options shared by every ssh and sftp command line. They sit between the mode flags and the
// connection's own options, and the config dump leaves them out.
const Args kCommon{"-vv", "-o", "EscapeChar=none", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-C"};

// sftp is looked for beside ssh, under the system's own program name.
#if defined(_WIN32)
const std::string kSshPath = R"(C:\OpenSSH\ssh.exe)", kSftpPath = R"(C:\OpenSSH\sftp.exe)", kBareSftp = "sftp.exe";
#else
const std::string kSshPath = "/usr/bin/ssh", kSftpPath = "/usr/bin/sftp", kBareSftp = "sftp";
#endif

// Joins the pieces of an expected command line, so each case spells out only what differs around
// kCommon.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SshCommandBuilder, ExecCommandLines) {
  SshCommandBuilderImpl builder;
  // Asks for neither the system configuration nor a config path, so "-F none" is expected, which
  // keeps ssh from reading any configuration file.
  ConnectionInfo full{.host = "box", .userName = "dev", .port = 2222};
  // With the system configuration wanted, no -F may appear at all, since any -F would replace the
  // user's own file.
  ConnectionInfo system{.host = "box", .shouldUseSystemConfiguration = true};
  ConnectionInfo configured{.host = "box", .sshConfigPath = "/c/cfg", .shouldUseSystemConfiguration = true};
  ConnectionInfo timeout{.host = "box", .connectionTimeoutMillis = 1999};
  // In the exec cases the last argument picks -tt over -T, and a proxy port adds -D on the
  // loopback address together with ExitOnForwardFailure. The command words are joined by spaces
  // into one argument after the target, so an empty command leaves an empty last argument.
  // Repeated key paths are kept. sftp takes its port as -P, where ssh uses -p.
  const struct {
    const char* name;
    Args actual;
    Args expected;
  } cases[] = {
      {"user, port, key", builder.buildExecCommand("ssh", full, {"cat", "/etc/hostname"}, {"/k/id"}, std::nullopt, false),
       concat({{"ssh", "-T"}, kCommon, {"-p", "2222", "-F", "none", "-i", "/k/id", "--", "dev@box", "cat /etc/hostname"}})},
      {"pty and dynamic proxy", builder.buildExecCommand("/usr/bin/ssh", system, {"echo", "\"a b\""}, {}, 50000, true),
       concat({{"/usr/bin/ssh", "-D", "127.0.0.1:50000", "-o", "ExitOnForwardFailure=yes", "-tt"}, kCommon, {"--", "box", "echo \"a b\""}})},
      {"config path wins over the system configuration",
       builder.buildExecCommand("ssh", configured, {}, {"k", "k"}, std::nullopt, false),
       concat({{"ssh", "-T"}, kCommon, {"-F", "/c/cfg", "-i", "k", "-i", "k", "--", "box", ""}})},
      {"timeout in whole seconds", builder.buildExecCommand("ssh", timeout, {"true"}, {}, std::nullopt, false),
       concat({{"ssh", "-T"}, kCommon, {"-o", "ConnectTimeout=1", "-F", "none", "--", "box", "true"}})},
      {"sftp", builder.buildSftpCommand(kSshPath, full, {"/k/id"}),
       concat({{kSftpPath, "-S", kSshPath, "-o", "BatchMode=no", "-b", "-"}, kCommon,
               {"-P", "2222", "-F", "none", "-i", "/k/id", "--", "dev@box"}})},
      {"sftp beside a bare ssh", builder.buildSftpCommand("ssh", system, {}),
       concat({{kBareSftp, "-S", "ssh", "-o", "BatchMode=no", "-b", "-"}, kCommon, {"--", "box"}})},
      {"config dump", builder.buildConfigDumpCommand("ssh", full, {"/k/id"}),
       Args{"ssh", "-G", "-p", "2222", "-F", "none", "-i", "/k/id", "--", "dev@box"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Milliseconds are cut down to whole seconds, so 1999 becomes 1. Anything below one second,
// including zero and negative values, would come out as zero or less, and the option is then left
// out.
TEST(SshCommandBuilder, ConnectTimeoutNeedsAWholeSecond) {
  const struct {
    std::optional<int64_t> millis;
    std::optional<std::string> option;
  } cases[] = {{999, std::nullopt}, {0, std::nullopt}, {-5000, std::nullopt}, {1000, "ConnectTimeout=1"},
               {1999, "ConnectTimeout=1"}, {60000, "ConnectTimeout=60"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    const Args args = SshCommandBuilderImpl::buildSshArgs(false, c.millis);
    // A time-out makes the list three longer than the common options: the terminal flag, "-o" and
    // the value. Without one, only the flag is added.
    const bool has = args.size() == kCommon.size() + 3;
    EXPECT_EQ(has, c.option.has_value());
    if (c.option) {
      EXPECT_EQ(args.back(), *c.option);
    }
  }
}

// A target starting with a dash could be read by ssh as an option, and one such option runs a
// command. The check covers the host, the user name that comes first in user@host, and an empty
// host, and all three builders must throw before returning a command line.
TEST(SshCommandBuilder, TargetsThatReadAsOptionsAreRefused) {
  SshCommandBuilderImpl builder;
  const ConnectionInfo refused[] = {
      {.host = "-oProxyCommand=touch /tmp/pwned"},
      {.host = "box", .userName = "-oProxyCommand=id"},
      {.host = ""},
  };
  for (const auto& info : refused) {
    EXPECT_THROW(builder.buildExecCommand("ssh", info, {"true"}, {}, std::nullopt, false), SshInvalidTargetException);
    EXPECT_THROW(builder.buildConfigDumpCommand("ssh", info, {}), SshInvalidTargetException);
    EXPECT_THROW(builder.buildSftpCommand("ssh", info, {}), SshInvalidTargetException);
  }
  // A user name with "@" and a host with a dash inside are joined unchanged.
  EXPECT_EQ(SshCommandBuilderImpl::buildTarget({.host = "my-box", .userName = "a@b"}), "a@b@my-box");
}

TEST(SshCommandBuilder, EnvironmentLayers) {
  SshCommandBuilderImpl builder;
  ConnectionInfo info{.host = "box", .askpassExecutablePath = "/bin/askpass"};
  info.environment = {{"DISPLAY", ":7"}, {"X", "1"}};
  // Later layers win: the askpass settings come first, then the connection's environment, then the
  // variables passed in the call. X is 1 in the connection and 2 in the call, so 2 is left.
  const Environment env = builder.buildEnvironment(info, {{"X", "2"}, {"SATCHEL_ASKPASS_SESSION_ID", "S"}});
  EXPECT_EQ(env, (Environment{{"SSH_ASKPASS", "/bin/askpass"}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":7"},
                              {"X", "2"}, {"SATCHEL_ASKPASS_SESSION_ID", "S"}}));
  // Without an askpass path neither SSH_ASKPASS variable is set.
  EXPECT_TRUE(builder.buildEnvironment({.host = "box"}, {}).empty());
}

TEST(SshCommandBuilder, RemoteCommandEncoding) {
  using F = SshCommandBuilderImplFuncs;
  // Only Windows with the flag set changes the command: it is wrapped in quotes and the inner
  // quotes get a backslash, so an empty command becomes a pair of quotes instead of vanishing.
  // With the flag off, or on Linux, the text stays as it is.
  EXPECT_EQ(F::encodeRemoteCommand("echo \"a b\"", app::os::Os::Windows, true), "\"echo \\\"a b\\\"\"");
  EXPECT_EQ(F::encodeRemoteCommand("", app::os::Os::Windows, true), "\"\"");
  EXPECT_EQ(F::encodeRemoteCommand("echo \"a b\"", app::os::Os::Windows, false), "echo \"a b\"");
  EXPECT_EQ(F::encodeRemoteCommand("echo \"a b\"", app::os::Os::Linux, true), "echo \"a b\"");
}

}  // namespace
}  // namespace app::daemon::openssh::impl
