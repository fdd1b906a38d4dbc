#pragma once
// The command line of brume-session: the command tree and the records a parse gives.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brume::session {

struct RunArgs {
  std::string id;
  std::optional<std::string> owner;
  std::optional<std::string> launch_session;
  bool no_breakaway = false;
  std::vector<std::string> command;
};
struct AttachArgs { std::string id; };
struct ListArgs { bool json = false; };
struct StopArgs {
  std::string id;
  uint64_t grace = 7000;
  bool json = false;
};
struct HookArgs {
  std::string token_env;
  std::string port_file;
  std::string endpoint;
  uint64_t wait_ms = 800;
};
struct HostArgs {
  std::string id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<std::string> owner;
  std::optional<std::string> launch_session;
  std::optional<uint64_t> path_check_ms;
  std::vector<std::string> command;
};

using CliCommand = std::variant<RunArgs, AttachArgs, ListArgs, StopArgs, HookArgs, HostArgs>;

struct Cli {
  std::optional<std::string> session_dir;
  CliCommand command;
};

// What a parse ended with when it did not give a Cli: text for stdout (status 0) or stderr (status 2).
struct CliExit {
  int status = 2;
  std::string text;
};

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& argv);

// Decimal digits after at most one "+"; none when out of range or malformed.
std::optional<uint64_t> parse_u64(const std::string& text);
// The path-check period in ms: the option, else BRUME_SESSION_PATH_CHECK_MS, else 60000; 0 counts as 1.
uint64_t path_check_interval_ms(const std::optional<uint64_t>& option, const char* variable);

}  // namespace brume::session
