#pragma once
// The agent's command line: eleven subcommands with long options only, parsed with CLI11 into Args.

#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::entry {

struct GrpcServer {
  bool self_delete_on_exit = false;
  std::optional<uint16_t> port;
  std::optional<std::string> address;
  bool no_shutdown_on_disconnect = false;
  bool use_tls = false;
  bool json_output = false;
  bool operator==(const GrpcServer&) const = default;
};
QUILL_RECORD(GrpcServer, self_delete_on_exit, port, address, no_shutdown_on_disconnect, use_tls, json_output)

struct GrpcMultiTransportServer {
  bool self_delete_on_exit = false;
  bool operator==(const GrpcMultiTransportServer&) const = default;
};
QUILL_RECORD(GrpcMultiTransportServer, self_delete_on_exit)

struct ExecExample {
  bool operator==(const ExecExample&) const = default;
};

struct PrintEnv {
  std::string header;
  std::string h1;
  std::string h2;
  bool print0 = false;
  std::string exec_shell;
  bool operator==(const PrintEnv&) const = default;
};
QUILL_RECORD(PrintEnv, header, h1, h2, print0, exec_shell)

struct UnixSocketEcho {
  std::string echo_prefix = "echo: ";
  std::string server;  // empty: not given
  std::string client;  // empty: not given
  uint64_t max_messages = 1000000;
  bool operator==(const UnixSocketEcho&) const = default;
};
QUILL_RECORD(UnixSocketEcho, echo_prefix, server, client, max_messages)

struct UnixSocketProxy {
  std::string path;
  bool operator==(const UnixSocketProxy&) const = default;
};
QUILL_RECORD(UnixSocketProxy, path)

struct TcpSocketEchoServer {
  uint32_t port = 6002;
  uint32_t connections = 1;
  bool operator==(const TcpSocketEchoServer&) const = default;
};
QUILL_RECORD(TcpSocketEchoServer, port, connections)

struct VsockEchoServer {
  bool operator==(const VsockEchoServer&) const = default;
};

struct PrintTermInfo {
  bool operator==(const PrintTermInfo&) const = default;
};

struct StreamsEchoServer {
  bool use_std_err = false;
  bool operator==(const StreamsEchoServer&) const = default;
};
QUILL_RECORD(StreamsEchoServer, use_std_err)

struct ExternalCli {
  std::string entry;
  std::vector<std::string> remaining;
  bool operator==(const ExternalCli&) const = default;
};
QUILL_RECORD(ExternalCli, entry, remaining)

// The parsed command line: exactly one subcommand, in the order help lists them.
using Args = std::variant<GrpcServer, GrpcMultiTransportServer, ExecExample, PrintEnv, UnixSocketEcho, UnixSocketProxy,
                          TcpSocketEchoServer, VsockEchoServer, PrintTermInfo, StreamsEchoServer, ExternalCli>;

// What the parser prints instead of a parsed command line (help, version, usage errors), and the
// status with which the process then ends.
struct ParserExit {
  int status;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// "<major>.<minor>, built at <RFC 3339 time with nine fractional digits>+00:00", fixed at build time.
const std::string& BuildVersionText();
// The architecture the executable was compiled for, "x86_64" on x86-64.
const char* ArchitectureName();

// Parses the process's arguments (the first is the executable's path).
std::variant<Args, ParserExit> ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace ombrix::entry
