// The `ombrix` program run as a process: exit statuses, messages and standard-output framing.

#include "ombrix/entry/tests/process_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>


namespace ombrix::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // empty: standard output stays empty
  std::string err_has;  // empty: standard error stays empty
};

TEST(OmbrixProgram, CommandLinesExitWithTheirStatusesAndMessages) {
  const CommandCase cases[] = {
      {{}, 2, "", "Subcommands:"},
      {{"--version"}, 0, "ombrix 0.", ""},
      {{"-V"}, 0, "ombrix 0.", ""},
      {{"--help"}, 0, "grpc-multi-transport-server", ""},
      {{"help"}, 0, "external-cli", ""},
      {{"help", "tcp-socket-echo-server"}, 0, "--connections CONNECTIONS", ""},
      {{"help", "no-such"}, 2, "", "unrecognized subcommand 'no-such'"},
      {{"unix-socket-echo", "--help"}, 0, "Terminal 1: socat STDIO UNIX-LISTEN:/tmp/echo.sock", ""},
      {{"print-term-info", "-h"}, 0, "Prints 'N: Not terminal'", ""},
      {{"frobnicate"}, 2, "", "unrecognized subcommand 'frobnicate'"},
      {{"grpc-server", "--version"}, 2, "", "--version"},
      {{"grpc-server", "--port", "65536"}, 2, "", "invalid value '65536' for '--port <PORT>'"},
      {{"grpc-server", "--port", "-1"}, 2, "", "Usage:"},
      {{"grpc-server", "--port", "x"}, 2, "", "invalid value 'x'"},
      {{"grpc-server", "--use-tls=true"}, 2, "", "unexpected value 'true' for '--use-tls'"},
      {{"grpc-server", "--json-output", "--json-output"}, 2, "", "cannot be used multiple times"},
      {{"grpc-server", "--address", "a", "--address", "b"}, 2, "", "--address"},
      {{"grpc-server", "--bogus"}, 2, "", "--bogus"},
      {{"unix-socket-proxy"}, 2, "", "PATH is required"},
      {{"external-cli"}, 2, "", "ENTRY is required"},
      {{"external-cli", "E", "-x"}, 2, "", "-x"},
      {{"unix-socket-echo", "--max-messages", "18446744073709551616"}, 2, "", "number too large"},
      {{"print-env", "--header", "\xff"}, 2, "", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const RunResult r = RunOmbrix(c.args);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    if (c.out_has.empty()) {
      EXPECT_THAT(r.out, IsEmpty()) << name;
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out_has)) << name;
    }
    if (c.err_has.empty()) {
      EXPECT_THAT(r.err, IsEmpty()) << name;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_has)) << name;
    }
  }
}

TEST(OmbrixProgram, UsageErrorProducesNoLogEvent) {
  const RunResult r = RunOmbrix({"grpc-server", "--port", "x", "--json-output"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, Not(HasSubstr("INFO")));
  EXPECT_THAT(r.err, Not(HasSubstr("~SELF-CHECK")));
}

TEST(OmbrixProgram, VersionTextHasItsFixedForm) {
  const RunResult r = RunOmbrix({"--version"});
  EXPECT_THAT(r.out, ::testing::MatchesRegex("ombrix [0-9]+\\.[0-9]+, built at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                             "[0-9]{2}\\.[0-9]{9}[+]00:00\n"));
}

// The self-check is printed before serving is handed over, so it shows whether or not this build links
// the serving library.
TEST(OmbrixProgram, SelfCheckLineComesFirstWithVersionPidAndArchitecture) {
  // The agent goes on serving: it is stopped once its first line is out.
  const RunResult r = RunOmbrix({"grpc-server", "--json-output"},
                                With().Limit(std::chrono::seconds(30)).Until([](const std::string& out, const std::string&) {
                                  return out.find('\n') != std::string::npos;
                                }));
  ASSERT_THAT(r.out, StartsWith("~SELF-CHECK:{\"ombrix_version\":\""));
  const std::string line = r.out.substr(0, r.out.find('\n') + 1);
  ASSERT_EQ(line.back(), '\n');
  std::string outside_version = line;
  outside_version.erase(outside_version.find(", built at "), 11);
  EXPECT_EQ(outside_version.find(' '), std::string::npos) << line;  // compact: no blank outside the version text
  const auto json = nlohmann::ordered_json::parse(line.substr(12));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("ombrix_version", "pid", "architecture"));
  EXPECT_EQ(json["architecture"], "x86_64");
  EXPECT_TRUE(json["pid"].is_number_unsigned());
  EXPECT_GT(json["pid"].get<int>(), 1);
  EXPECT_EQ("ombrix " + json["ombrix_version"].get<std::string>() + "\n", RunOmbrix({"--version"}).out);
}

TEST(OmbrixProgram, WithoutJsonOutputTheSelfCheckIsThreeInfoEvents) {
  for (const auto& sub : {"grpc-server", "grpc-multi-transport-server"}) {
    const RunResult r = RunOmbrix({sub}, With().Limit(std::chrono::seconds(30)).Until([](const std::string&, const std::string& err) {
      return err.find("Architecture: x86_64\n") != std::string::npos;
    }));
    EXPECT_THAT(r.out, Not(HasSubstr("~SELF-CHECK"))) << sub;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("Z INFO ombrix Ombrix version: 0\\.[0-9]+, built at [^ \n]+\n"
                                                "[^ \n]+Z INFO ombrix PID: [0-9]+\n"
                                                "[^ \n]+Z INFO ombrix Architecture: x86_64\n"))
        << sub;
  }
}

TEST(OmbrixProgram, PortWithoutAddressIsRefusedWithNonZeroStatus) {
  const RunResult r = RunOmbrix({"grpc-server", "--port", "7000", "--json-output"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, HasSubstr(" ERROR ombrix Invalid combination of address and port address=None port=Some(7000)\n"));
  EXPECT_THAT(r.err, HasSubstr("'--port' needs '--address'"));
}

TEST(OmbrixProgram, AddressThatCannotBeServedEndsWithNonZeroStatus) {
  // A port already taken on loopback.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--address", "127.0.0.1", "--port", port}, "Address already in use"},
      {{"--address", "192.0.2.1", "--port", "0"}, "192.0.2.1"},  // not this machine's, and not loopback
  };
  for (const auto& [options, reason] : cases) {
    std::vector<std::string> args{"grpc-server", "--json-output"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = RunOmbrix(args);
    EXPECT_NE(r.status, 0) << reason;
    EXPECT_THAT(r.out, StartsWith("~SELF-CHECK:")) << reason;
    EXPECT_THAT(r.out, Not(HasSubstr("~OUTPUT"))) << reason;
    EXPECT_THAT(r.err, AllOf(HasSubstr(" ERROR "), HasSubstr(reason))) << reason;
  }
  ::close(taken);
}

TEST(OmbrixProgram, PrintEnvFramesTheEnvironment) {
  const std::vector<std::string> env{"A=1", "MULTI=x\ny", "B==2"};
  {
    const RunResult r = RunOmbrix({"print-env"}, With().Env(env));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "A=1\nMULTI=x\ny\nB==2\n");
  }
  {
    const RunResult r = RunOmbrix({"print-env", "--print0", "--header", "MARK"}, With().Env(env));
    EXPECT_EQ(r.out, std::string("MARK\0A=1\0MULTI=x\ny\0B==2\0", 24));
  }
  {
    const RunResult r = RunOmbrix({"print-env", "--h1", "A", "--h2=B", "--header="}, With().Env({"X=y"}));
    EXPECT_EQ(r.out, std::string("\0A\0X=y\n\0B\0", 10));
  }
}

TEST(OmbrixProgram, PrintEnvExecsAnInteractiveShellOrFailsWithStatusOne) {
  {
    const RunResult r = RunOmbrix({"print-env", "--exec-shell", "/no/such/shell"}, With().Env({"X=y"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "X=y\n");
    EXPECT_THAT(r.err, StartsWith("Failed to exec shell /no/such/shell: No such file or directory (os error 2)"));
  }
  {
    // dash gets only "-i" and ENV=/dev/null; its commands come from standard input.
    const RunResult r = RunOmbrix({"print-env", "--exec-shell", "/bin/dash"},
                                  With().Stdin("echo \"env=$ENV\"\nexit 7\n").Env({"X=y", "PATH=/usr/bin:/bin"}));
    EXPECT_EQ(r.status, 7);
    EXPECT_THAT(r.out, AllOf(StartsWith("X=y\nPATH=/usr/bin:/bin\n"), HasSubstr("env=/dev/null\n")));
  }
}

TEST(OmbrixProgram, StartsWithStandardInputClosed) {
  const RunResult r = RunOmbrix({"streams-echo-server"}, With().ClosedStdin());
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, IsEmpty());
}

TEST(OmbrixProgram, StreamsEchoServerPassesBytesOn) {
  EXPECT_EQ(RunOmbrix({"streams-echo-server"}, With().Stdin("abc")).out, "abc");
  const RunResult to_err = RunOmbrix({"streams-echo-server", "--use-std-err"}, With().Stdin("abc"));
  EXPECT_EQ(to_err.err, "abc");
  EXPECT_THAT(to_err.out, IsEmpty());
}

TEST(OmbrixProgram, InternalFailureEndsWithStatus101AndReport) {
  const RunResult not_implemented = RunOmbrix({"unix-socket-echo", "--server", "/tmp/x.sock"});
  EXPECT_EQ(not_implemented.status, 101);
  EXPECT_THAT(not_implemented.err, AllOf(HasSubstr("panicked"), HasSubstr("not yet implemented")));

  const RunResult neither = RunOmbrix({"unix-socket-echo"});
  EXPECT_EQ(neither.status, 1);
  EXPECT_EQ(neither.err, "Either server or client should be specified\n");

  const RunResult too_long = RunOmbrix({"unix-socket-echo", "--echo-prefix", std::string(65537, 'p'), "--client", "/nope"});
  EXPECT_EQ(too_long.status, 101);
  EXPECT_THAT(too_long.err, Not(HasSubstr("Failed to listen")));  // fails before connecting
}

TEST(OmbrixProgram, PrintEnvToAClosedReaderIsAnInternalFailure) {
  // More than a pipe's buffer in all, so the write is still under way when the reader has gone (one
  // variable may hold at most 128 KiB).
  std::vector<std::string> big;
  for (char name : {'A', 'B', 'C'}) big.push_back(std::string(1, name) + "=" + std::string(100000, 'x'));
  const RunResult r = RunOmbrix({"print-env"}, With().Env(big).ClosedStdoutReader());
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.err, HasSubstr("Broken pipe"));
}

TEST(OmbrixProgram, RuntimeThatCannotBeBuiltEndsWith101) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check the program";
#endif
  // One descriptor beyond the standard three: enough for the loader, which opens one library at a
  // time, but not for the runtime's drivers.
  const RunResult r = ombrix::testing::Run("/bin/sh", {"-c", "ulimit -n 4 && exec \"$0\" --version", OmbrixBinary()});
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.err, StartsWith("Error: Failed building the Runtime: "));
  EXPECT_THAT(r.out, IsEmpty());
}

TEST(OmbrixProgram, PrintTermInfoWithoutTerminal) {
  const RunResult r = RunOmbrix({"print-term-info"}, With().NewSession());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "N: No terminal\n");
}

TEST(OmbrixProgram, TcpEchoServerEdgeCases) {
  const RunResult none = RunOmbrix({"tcp-socket-echo-server", "--port", "0", "--connections", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.err, HasSubstr("Socket bound"));
  const RunResult too_big = RunOmbrix({"tcp-socket-echo-server", "--port", "70000"});
  EXPECT_EQ(too_big.status, 101);
}

TEST(OmbrixProgram, ExecExampleListsEnvironmentThenCommandOutput) {
  const RunResult r = RunOmbrix({"exec-example"}, With().Env({"PATH=/usr/bin:/bin", "ZED=1"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("ZED=1\n"));
  EXPECT_THAT(r.out, HasSubstr("Data: total"));
  EXPECT_THAT(r.out, ::testing::EndsWith(", exit code 0\n"));
}

}  // namespace
}  // namespace ombrix::testing
