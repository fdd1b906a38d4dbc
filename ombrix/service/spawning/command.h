#pragma once
// What a child is started with: the program, its arguments, working directory and environment, and
// how its standard streams are connected (a new pseudo-terminal, or pipes).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::service::spawning {

// Variable name to value; iterated in name order.
using Environment = std::map<std::string, std::string>;

struct EnvPolicy {
  enum class Kind { kClear, kInherit, kReplace, kMerge };
  Kind kind = Kind::kInherit;
  Environment value;  // for kReplace and kMerge

  static EnvPolicy Clear() { return {Kind::kClear, {}}; }
  static EnvPolicy Inherit() { return {Kind::kInherit, {}}; }
  static EnvPolicy Replace(Environment value) { return {Kind::kReplace, std::move(value)}; }
  static EnvPolicy Merge(Environment value) { return {Kind::kMerge, std::move(value)}; }
};

struct Command {
  std::string program;  // argv[0]; searched in the child's PATH when it holds no "/"
  std::vector<std::string> arguments;
  std::optional<std::string> current_dir;
  EnvPolicy env;
};

struct PtyOptions {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool echo = true;
  bool close_stdin = false;
};

enum class StderrMode { kDiscard, kIntoStdout, kSeparate };

// A new pseudo-terminal, or three pipes with the given treatment of standard error.
using StdioMode = std::variant<PtyOptions, StderrMode>;

// The agent's environment now; entries that are not NAME=VALUE are skipped.
Environment CurrentEnvironment();

// The agent's environment as children inherit it: the variables, and their "NAME=VALUE" entries in
// name order.
struct InheritedEnvironment {
  Environment variables;
  std::vector<std::string> entries;
};
// The agent's environment now, built once and reused while the environment holds the same entries
// (the C library never changes an entry's text in place: a change puts another string there). On
// Windows it is the system's UTF-16 environment in UTF-8, read each time.
std::shared_ptr<const InheritedEnvironment> AgentEnvironment();
// The environment a child gets under `policy`, resolved against the agent's environment now.
Environment BuildEnvironment(const EnvPolicy& policy);

// "Command { program: \"sh\", arguments: [\"-c\"], current_dir: None, env: Inherit }". Variable values
// are not written: only their names.
std::string TextOf(const Command& command);
// "PtyOptions { rows: 40, cols: 80, echo: false, close_stdin: false }"
std::string TextOf(const PtyOptions& options);

}  // namespace ombrix::service::spawning
