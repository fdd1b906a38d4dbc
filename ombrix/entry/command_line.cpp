#include "ombrix/entry/command_line.h"

#include "ombrix/logging/text_forms.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <set>

#ifndef OMBRIX_VERSION_TEXT
#define OMBRIX_VERSION_TEXT "0.0, built at 1970-01-01T00:00:00.000000000+00:00"
#endif

namespace ombrix::entry {
namespace {

// Builds the agent from its sources and runs it with the arguments after " -- ".
constexpr char kBuildAndRun[] = "sh -c 'cmake --build build --target ombrix && exec build/bin/ombrix \"$@\"'";

struct UsageError {
  std::string message;
};

struct SubcommandText {
  const char* name;
  std::string short_text;
  std::string long_text;
};

std::string Paragraphs(std::initializer_list<std::string> paragraphs) {
  std::string out;
  for (const auto& p : paragraphs) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

std::vector<SubcommandText> SubcommandTexts() {
  const std::string run = std::string(kBuildAndRun) + " -- ";
  const std::string example = "Example usage:";
  const std::string term_info = "Prints 'N: Not terminal' if process doesn't have tty. 'Y: [cols]x[rows]' otherwise";
  const std::string ext_cli = "Connects to the running ombrix instance and does all that instructed";
  std::vector<SubcommandText> texts{
      {"grpc-server", "", ""},
      {"grpc-multi-transport-server", "", ""},
      {"exec-example", "", ""},
      {"print-env", "", ""},
      {"unix-socket-echo", example,
       Paragraphs({example, "Terminal 1: socat STDIO UNIX-LISTEN:/tmp/echo.sock",
                   "Terminal 2: " + run + "unix-socket-echo --client /tmp/echo.sock --max-messages 3",
                   "Then, return to the terminal 1 and write messages."})},
#ifndef _WIN32
      {"unix-socket-proxy", example,
       Paragraphs({example, "ombrix unix-socket-proxy /tmp/echo.sock",
                   "Then, all stdin bytes are sent to the socket and all socket bytes are written to stdout."})},
#endif
      {"tcp-socket-echo-server", example,
       Paragraphs({example, run + "tcp-socket-echo-server --port=8080 --connections=10",
                   "Then, the server listens localhost on the port 8080 and returns all messages."})},
#ifndef _WIN32
      {"vsock-echo-server", example,
       Paragraphs({example, run + "vsock-echo-server",
                   "Then, the server prints a line \"Port: <virtual_port>\" to stdout and starts accepting a single "
                   "connection to a virtual socket"})},
      {"print-term-info", term_info, term_info},
#endif
      {"streams-echo-server", example,
       Paragraphs({example, run + "streams-echo-server", "Then, the server reports to stdout what you write to stdin"})},
      {"external-cli", ext_cli, ext_cli},
  };
  return texts;
}

// Option storage bound to the CLI11 definition; turned into Args after parsing.
struct Bound {
  GrpcServer grpc;
  std::string grpc_port, grpc_address;
  GrpcMultiTransportServer multi;
  PrintEnv print_env;
  UnixSocketEcho echo;
  std::string echo_max = "1000000";
  UnixSocketProxy proxy;
  std::string tcp_port = "6002", tcp_connections = "1";
  StreamsEchoServer streams;
  ExternalCli ext;
};

// Everything a text formatter needs to show the short description in lists of subcommands.
class AgentFormatter : public CLI::Formatter {
 public:
  explicit AgentFormatter(std::map<std::string, std::string> short_texts) : short_texts_(std::move(short_texts)) {}
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string out = "  " + sub->get_display_name();
    const auto& text = short_texts_.at(sub->get_name());
    if (!text.empty()) out += std::string(out.size() < 30 ? 30 - out.size() : 1, ' ') + text;
    return out + "\n";
  }

 private:
  std::map<std::string, std::string> short_texts_;
};

struct Definition {
  std::unique_ptr<CLI::App> app;
  std::unique_ptr<Bound> bound;
  std::map<std::string, CLI::App*> subcommands;
  std::map<std::string, std::set<std::string>> flags;  // per subcommand
};

enum class DescriptionStyle { Short, Long };

Definition BuildCommandLine(const std::string& program_name, DescriptionStyle style) {
  Definition d;
  d.app = std::make_unique<CLI::App>("", program_name);
  d.bound = std::make_unique<Bound>();
  Bound& b = *d.bound;
  std::map<std::string, std::string> short_texts;
  for (const auto& text : SubcommandTexts()) {
    auto* sub = d.app->add_subcommand(text.name, style == DescriptionStyle::Long ? text.long_text : text.short_text);
    d.subcommands[text.name] = sub;
    short_texts[text.name] = text.short_text;
  }
  d.app->formatter(std::make_shared<AgentFormatter>(short_texts));
  d.app->require_subcommand(1);
  d.app->set_version_flag("-V,--version", "ombrix " + BuildVersionText(), "Print version");

  const auto flag = [&](const char* sub, const char* name, bool& target, const char* help = "") {
    d.subcommands.at(sub)->add_flag(name, target, help);
    d.flags[sub].insert(name);
  };
  const auto option = [&](const char* sub, const char* name, std::string& target, const char* value_name,
                          const char* help = "") {
    return d.subcommands.at(sub)
        ->add_option(name, target, help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  const char* self_delete_help =
      "Try to remove the binary using `unlink` AND the parent directory using `rmdir` when the application exits or "
      "a bit after the exit";

  flag("grpc-server", "--self-delete-on-exit", b.grpc.self_delete_on_exit, self_delete_help);
  option("grpc-server", "--port", b.grpc_port, "PORT");
  option("grpc-server", "--address", b.grpc_address, "ADDRESS");
  flag("grpc-server", "--no-shutdown-on-disconnect", b.grpc.no_shutdown_on_disconnect);
  flag("grpc-server", "--use-tls", b.grpc.use_tls);
  flag("grpc-server", "--json-output", b.grpc.json_output);

  flag("grpc-multi-transport-server", "--self-delete-on-exit", b.multi.self_delete_on_exit, self_delete_help);

  option("print-env", "--header", b.print_env.header, "HEADER");
  option("print-env", "--h1", b.print_env.h1, "H1");
  option("print-env", "--h2", b.print_env.h2, "H2");
  flag("print-env", "--print0", b.print_env.print0);
  option("print-env", "--exec-shell", b.print_env.exec_shell, "EXEC_SHELL");

  option("unix-socket-echo", "--echo-prefix", b.echo.echo_prefix, "ECHO_PREFIX",
         "What to prepend to every message sent back")
      ->default_str("echo: ");
  option("unix-socket-echo", "--server", b.echo.server, "SERVER",
         "Path to the UNIX socket where to listen. Contradicts with --client");
  option("unix-socket-echo", "--client", b.echo.client, "CLIENT",
         "Path to the UNIX socket where to connect to. Contradicts with --server");
  option("unix-socket-echo", "--max-messages", b.echo_max, "MAX_MESSAGES")->default_str("1000000");

  if (d.subcommands.contains("unix-socket-proxy")) {
    d.subcommands.at("unix-socket-proxy")
        ->add_option("PATH", b.proxy.path, "Path to the UNIX socket where to connect")
        ->required();
  }

  option("tcp-socket-echo-server", "--port", b.tcp_port, "PORT", "Port which the server listens")->default_str("6002");
  option("tcp-socket-echo-server", "--connections", b.tcp_connections, "CONNECTIONS",
         "Number of permitted connections. When all connections are established, the server exits")
      ->default_str("1");

  flag("streams-echo-server", "--use-std-err", b.streams.use_std_err, "Use stderr (stdout otherwise)");

  auto* ext = d.subcommands.at("external-cli");
  ext->add_option("ENTRY", b.ext.entry)->required();
  ext->add_option("REMAINING", b.ext.remaining);
  return d;
}

template <class T>
T ParseNumber(const std::string& option, const std::string& value_name, const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size() ||
      digits.starts_with('-')) {
    throw UsageError{fmt::format("invalid value '{}' for '{} <{}>': invalid digit found in string", text, option,
                                 value_name)};
  }
  if (ec == std::errc::result_out_of_range) {
    throw UsageError{fmt::format("invalid value '{}' for '{} <{}>': number too large to fit in target type", text,
                                 option, value_name)};
  }
  return value;
}

// The subcommand name among the arguments: the first that is not an option of the root.
std::optional<std::string> SubcommandName(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") return std::nullopt;
    if (!arguments[i].starts_with('-')) return arguments[i];
  }
  return std::nullopt;
}

// Flags take no value and, like every option, appear at most once.
void CheckFlags(const Definition& d, const std::string& sub, const std::vector<std::string>& arguments) {
  const auto flags = d.flags.find(sub);
  if (flags == d.flags.end()) return;
  std::map<std::string, int> seen;
  for (size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
    const std::string& arg = arguments[i];
    if (!arg.starts_with("--")) continue;
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (!flags->second.contains(name)) continue;
    if (eq != std::string::npos) {
      throw UsageError{fmt::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(eq + 1),
                                   name)};
    }
    if (++seen[name] > 1) throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", name)};
  }
}

Args ToArgs(const Definition& d, const std::string& sub) {
  const Bound& b = *d.bound;
  const CLI::App& app = *d.subcommands.at(sub);
  if (sub == "grpc-server") {
    GrpcServer out = b.grpc;
    if (app.get_option("--port")->count() > 0) out.port = ParseNumber<uint16_t>("--port", "PORT", b.grpc_port);
    if (app.get_option("--address")->count() > 0) out.address = b.grpc_address;
    return out;
  }
  if (sub == "grpc-multi-transport-server") return b.multi;
  if (sub == "exec-example") return ExecExample{};
  if (sub == "print-env") return b.print_env;
  if (sub == "unix-socket-echo") {
    UnixSocketEcho out = b.echo;
    out.max_messages = ParseNumber<uint64_t>("--max-messages", "MAX_MESSAGES", b.echo_max);
    return out;
  }
  if (sub == "unix-socket-proxy") return b.proxy;
  if (sub == "tcp-socket-echo-server") {
    return TcpSocketEchoServer{ParseNumber<uint32_t>("--port", "PORT", b.tcp_port),
                               ParseNumber<uint32_t>("--connections", "CONNECTIONS", b.tcp_connections)};
  }
  if (sub == "vsock-echo-server") return VsockEchoServer{};
  if (sub == "print-term-info") return PrintTermInfo{};
  if (sub == "streams-echo-server") return b.streams;
  return b.ext;
}

std::string UsageLine(const Definition& d, const std::string& program, const std::optional<std::string>& sub) {
  const CLI::App* app = d.app.get();
  std::string name = program;
  if (sub && d.subcommands.contains(*sub)) {
    app = d.subcommands.at(*sub);
    name += " " + *sub;
  }
  const auto* formatter = dynamic_cast<const CLI::Formatter*>(d.app->get_formatter().get());
  std::string usage = formatter ? formatter->make_usage(app, name) : "Usage: " + name + "\n";
  while (!usage.empty() && (usage.front() == '\n')) usage.erase(usage.begin());
  return usage;
}

ParserExit UsageFailure(const Definition& d, const std::string& program, const std::optional<std::string>& sub,
                        const std::string& message) {
  std::string usage = UsageLine(d, program, sub);
  if (!usage.empty() && usage.back() != '\n') usage += '\n';
  return {2, "", fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage)};
}

std::string ProgramName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const std::string& BuildVersionText() {
  static const std::string text = OMBRIX_VERSION_TEXT;
  return text;
}

const char* ArchitectureName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::variant<Args, ParserExit> ParseCommandLine(const std::vector<std::string>& arguments) {
  const std::string program = arguments.empty() ? "ombrix" : ProgramName(arguments[0]);
  const auto sub = SubcommandName(arguments);
  bool long_help = false;
  for (size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) long_help |= arguments[i] == "--help";
  const bool help_subcommand = sub == "help";
  Definition d = BuildCommandLine(program, long_help || help_subcommand ? DescriptionStyle::Long : DescriptionStyle::Short);

  if (arguments.size() <= 1) return ParserExit{2, "", d.app->help()};
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (!logging::IsValidUtf8(arguments[i])) {
      return UsageFailure(d, program, sub, "invalid UTF-8 was detected in one or more arguments");
    }
  }
  if (help_subcommand) {
    // "help" may follow root options; what comes after it names the subcommand.
    std::vector<std::string> rest;
    bool after = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
      if (after) rest.push_back(arguments[i]);
      if (arguments[i] == "help") after = true;
    }
    if (rest.empty()) return ParserExit{0, d.app->help(), ""};
    if (rest.size() == 1 && d.subcommands.contains(rest[0])) {
      return ParserExit{0, d.subcommands.at(rest[0])->help(program), ""};
    }
    return UsageFailure(d, program, std::nullopt, fmt::format("unrecognized subcommand '{}'", rest[0]));
  }
  if (sub && !d.subcommands.contains(*sub)) {
    return UsageFailure(d, program, std::nullopt, fmt::format("unrecognized subcommand '{}'", *sub));
  }

  // CLI11 reads "--name=" as a missing value; an empty text is a valid one.
  std::vector<std::string> reversed;
  bool positional_only = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    positional_only |= arg == "--";
    if (!positional_only && arg.starts_with("--") && arg.size() > 3 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      reversed.push_back(arg.substr(0, arg.size() - 1));
      reversed.emplace_back();
    } else {
      reversed.push_back(arg);
    }
  }
  std::reverse(reversed.begin(), reversed.end());
  try {
    if (sub) CheckFlags(d, *sub, arguments);
    d.app->parse(reversed);
    if (!sub) throw UsageError{"a subcommand is required but one was not provided"};
    return ToArgs(d, *sub);
  } catch (const CLI::CallForHelp&) {
    return ParserExit{0, sub ? d.subcommands.at(*sub)->help(program) : d.app->help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return ParserExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& error) {
    return UsageFailure(d, program, sub, error.what());
  } catch (const UsageError& error) {
    return UsageFailure(d, program, sub, error.message);
  }
}

}  // namespace ombrix::entry
