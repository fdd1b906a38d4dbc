#include "ombrix/entry/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::entry {
namespace {

using ::testing::HasSubstr;

Args Parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/agent/ombrix-x86_64");
  auto result = ParseCommandLine(args);
  if (auto* exit = std::get_if<ParserExit>(&result)) {
    ADD_FAILURE() << "parser exit " << exit->status << ": " << exit->err;
    return ExecExample{};
  }
  return std::get<Args>(result);
}

ParserExit Refused(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/agent/ombrix-x86_64");
  auto result = ParseCommandLine(args);
  if (!std::holds_alternative<ParserExit>(result)) {
    ADD_FAILURE() << "parsed";
    return {};
  }
  return std::get<ParserExit>(result);
}

TEST(CommandLine, ParsesValuesAndDefaults) {
  const std::pair<std::vector<std::string>, Args> cases[] = {
      {{"grpc-server"}, GrpcServer{}},
      {{"grpc-server", "--port", "0", "--address=127.0.0.1"}, GrpcServer{false, 0, "127.0.0.1", false, false, false}},
      {{"grpc-server", "--port=+65535", "--use-tls", "--no-shutdown-on-disconnect", "--self-delete-on-exit", "--json-output"},
       GrpcServer{true, 65535, std::nullopt, true, true, true}},
      {{"grpc-server", "--address", ""}, GrpcServer{false, std::nullopt, "", false, false, false}},
      {{"grpc-multi-transport-server", "--self-delete-on-exit"}, GrpcMultiTransportServer{true}},
      {{"exec-example"}, ExecExample{}},
      {{"print-env"}, PrintEnv{}},
      {{"print-env", "--print0", "--header", "M", "--h1=a", "--h2", "b", "--exec-shell", "zsh"}, PrintEnv{"M", "a", "b", true, "zsh"}},
      {{"unix-socket-echo"}, UnixSocketEcho{"echo: ", "", "", 1000000}},
      {{"unix-socket-echo", "--max-messages", "+5", "--client", "/c", "--server", "/s", "--echo-prefix="}, UnixSocketEcho{"", "/s", "/c", 5}},
      {{"unix-socket-echo", "--max-messages", "18446744073709551615"}, UnixSocketEcho{"echo: ", "", "", UINT64_MAX}},
      {{"unix-socket-proxy", "/tmp/echo.sock"}, UnixSocketProxy{"/tmp/echo.sock"}},
      {{"tcp-socket-echo-server"}, TcpSocketEchoServer{6002, 1}},
      {{"tcp-socket-echo-server", "--port=70000", "--connections", "10"}, TcpSocketEchoServer{70000, 10}},
      {{"vsock-echo-server"}, VsockEchoServer{}},
      {{"print-term-info"}, PrintTermInfo{}},
      {{"streams-echo-server", "--use-std-err"}, StreamsEchoServer{true}},
      {{"external-cli", "E"}, ExternalCli{"E", {}}},
      {{"external-cli", "E", "--", "-x", "y"}, ExternalCli{"E", {"-x", "y"}}},
      {{"external-cli", "E", "a", "b"}, ExternalCli{"E", {"a", "b"}}},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(Parsed(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, UsageErrorsNameTheOptionAndShowUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"grpc-server", "--port", "65536"}, "invalid value '65536' for '--port <PORT>': number too large"},
      {{"grpc-server", "--port", "-1"}, "-1"},
      {{"grpc-server", "--port="}, "invalid value '' for '--port <PORT>'"},
      {{"grpc-server", "--port", "1", "--port", "2"}, "--port"},
      {{"grpc-server", "--use-tls=true"}, "unexpected value 'true' for '--use-tls'"},
      {{"streams-echo-server", "--use-std-err", "--use-std-err"}, "'--use-std-err' cannot be used multiple times"},
      {{"tcp-socket-echo-server", "--connections", "4294967296"}, "number too large"},
      {{"unix-socket-echo", "--max-messages", "5x"}, "invalid digit"},
  };
  for (const auto& [args, message] : cases) {
    const ParserExit exit = Refused(args);
    EXPECT_EQ(exit.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_THAT(exit.err, HasSubstr(message)) << ::testing::PrintToString(args);
    EXPECT_THAT(exit.err, HasSubstr("Usage: ombrix-x86_64 " + args[0])) << exit.err;
  }
}

TEST(CommandLine, HelpShowsShortOrLongDescriptions) {
  const ParserExit short_help = Refused({"tcp-socket-echo-server", "-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_THAT(short_help.out, HasSubstr("Example usage:"));
  EXPECT_THAT(short_help.out, ::testing::Not(HasSubstr("--connections=10")));
  const ParserExit long_help = Refused({"tcp-socket-echo-server", "--help"});
  EXPECT_THAT(long_help.out, HasSubstr("tcp-socket-echo-server --port=8080 --connections=10"));
  EXPECT_THAT(long_help.out, HasSubstr("Number of permitted connections"));
  EXPECT_EQ(Refused({"help", "tcp-socket-echo-server"}).out, long_help.out);
  // The root's list shows every subcommand's short text, in definition order.
  const ParserExit root = Refused({"--help"});
  const auto grpc = root.out.find("grpc-server");
  const auto multi = root.out.find("grpc-multi-transport-server");
  const auto ext = root.out.find("external-cli");
  EXPECT_LT(grpc, multi);
  EXPECT_LT(multi, ext);
  EXPECT_THAT(root.out, HasSubstr("Connects to the running ombrix instance and does all that instructed"));
  EXPECT_THAT(root.out, ::testing::Not(HasSubstr("Terminal 1:")));
}

TEST(CommandLine, EmptyCommandLineShowsHelpOnStandardError) {
  const auto result = ParseCommandLine({"ombrix"});
  const auto& exit = std::get<ParserExit>(result);
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_THAT(exit.err, HasSubstr("Subcommands:"));
}

}  // namespace
}  // namespace ombrix::entry
