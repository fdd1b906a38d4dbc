#include "brume/session/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "brume/session/session_dir.h"
#include "kernel/base/utf8.h"

namespace brume::session {
namespace {

const char* kAbout = "The supervisor of an agent session that outlives the IDE.";

std::string check_text(const std::string& value) {
  return quill::util::IsValidUtf8(value) ? std::string() : "the value is not valid Unicode text";
}
std::string check_path(const std::string& value) { return value.empty() ? "the path is empty" : std::string(); }
std::string check_id(const std::string& value) {
  auto id = parse_session_id(value);
  return id ? std::string() : id.error().text;
}
std::string check_u64(const std::string& value) {
  return parse_u64(value) ? std::string() : "the value is not an unsigned 64-bit number of milliseconds";
}
std::string check_u16(const std::string& value) {
  std::string digits = value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    bool negative = digits[0] == '-';
    digits.erase(0, 1);
    if (negative && !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; }))
      return {};
    if (negative) return "the value is not within 0 to 65535";
  }
  auto v = parse_u64(digits);
  return v && *v <= 65535 && digits[0] != '+' ? std::string() : "the value is not within 0 to 65535";
}

uint16_t to_u16(const std::string& value) {
  std::string digits = value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  return uint16_t(*parse_u64(digits));
}

CLI::Validator validator(std::string (*check)(const std::string&), const char* name) {
  return CLI::Validator(check, "", name);
}

struct Tree {
  CLI::App app{kAbout, "brume-session"};
  std::optional<std::string> session_dir;
  CLI::App* run = nullptr;
  CLI::App* attach = nullptr;
  CLI::App* list = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* hook = nullptr;
  CLI::App* host = nullptr;
  CLI::App* help = nullptr;
  RunArgs run_args;
  AttachArgs attach_args;
  ListArgs list_args;
  StopArgs stop_args;
  HookArgs hook_args;
  HostArgs host_args;
  std::string host_cols, host_rows, grace = "7000", wait_ms = "800", path_check;
  std::optional<std::string> help_topic;
  // Only words given before `--` land here: the command after it is split off before parsing, and
  // the positional is declared so that the help names it.
  std::vector<std::string> command_before_dashes;

  Tree() {
    app.set_version_flag("-V,--version", "brume-session 0.1.0");
    app.add_option("--session-dir", session_dir,
                   "The directory of the session sockets and locks, else a non-empty BRUME_SESSION_DIR. The default "
                   "is a short directory of the user with mode 0700")
        ->type_name("DIR")
        ->check(validator(check_path, "PATH"));
    app.require_subcommand(1);

    run = app.add_subcommand("run", "Connects to the live session, or starts the command after `--` as the session and connects");
    run->add_option("--id", run_args.id, "The session id: 12 characters of the lowercase base32 alphabet")
        ->type_name("ID")->required()->check(validator(check_id, "ID"));
    run->add_option("--owner", run_args.owner,
                    "The owner of a new session, such as a hash of the system path of the IDE. `Info` returns it")
        ->type_name("OWNER")->check(validator(check_text, "TEXT"));
    run->add_option("--launch-session", run_args.launch_session,
                    "The launch session identity of a new session. `Info` returns it")
        ->type_name("IDENTITY")->check(validator(check_text, "TEXT"));
    run->add_flag("--no-breakaway", run_args.no_breakaway,
                  "Starts the supervisor of a new session in the job of `run` on Windows, where it ends with the job. "
                  "Some build tools run their tests inside a job that refuses the breakaway, so a test passes this "
                  "flag. macOS and Linux ignore it")
        ->group("");
    add_command(run, "The agent command of a new session. Its cwd and environment are those of this process");

    attach = app.add_subcommand("attach", "Connects the terminal of this process to a live session");
    attach->add_option("ID", attach_args.id, "The id of the live session")->type_name("ID")->required()->check(validator(check_id, "ID"));

    list = app.add_subcommand("list", "Lists the live sessions of this user");
    list->add_flag("--json", list_args.json, "Prints one JSON document instead of a line per session");

    stop = app.add_subcommand("stop",
                              "Stops a session: SIGTERM to the supervisor, or the frame Stop on Windows, and the "
                              "supervisor stops the agent. It kills the supervisor after the wait");
    stop->add_option("ID", stop_args.id, "The id of the session")->type_name("ID")->required()->check(validator(check_id, "ID"));
    stop->add_option("--grace", grace,
                     "The time in milliseconds to wait for the supervisor to exit before SIGKILL to it. The "
                     "supervisor gives the agent 5000 ms between SIGTERM and SIGKILL")
        ->type_name("MS")->default_str("7000")->check(validator(check_u64, "MS"));
    stop->add_flag("--json", stop_args.json, "Prints one JSON document instead of a line");

    hook = app.add_subcommand("hook",
                              "Gives the hook JSON on stdin to the IDE, through the supervisor of BRUME_SESSION_ID when "
                              "it runs, and prints the body of a 2xx answer. It exits 0 in every case");
    hook->add_option("--token-env", hook_args.token_env,
                     "The variable whose value goes as the `Authorization` header, such as `Bearer <token>`. Without "
                     "a value the hook sends nothing")
        ->type_name("NAME")->required()->check(validator(check_text, "TEXT"));
    hook->add_option("--port-file", hook_args.port_file,
                     "The file with the port of the callback server of the IDE. The hook reads it at each `POST`")
        ->type_name("FILE")->required()->check(validator(check_path, "PATH"));
    hook->add_option("--endpoint", hook_args.endpoint, "The path of the request, such as `/brume/claude/hook`")
        ->type_name("PATH")->required()->check(validator(check_text, "TEXT"));
    hook->add_option("--wait-ms", wait_ms,
                     "The time in milliseconds that the hook waits for the answer of the IDE. Every step of the hook "
                     "ends by it")
        ->type_name("MS")->default_str("800")->check(validator(check_u64, "MS"));

    host = app.add_subcommand("host", "Runs the supervisor of one session. `run` starts it, detached");
    host->group("");
    host->add_option("--id", host_args.id, "The session id")->type_name("ID")->required()->check(validator(check_id, "ID"));
    host->add_option("--cols", host_cols, "The columns of the PTY until the first client sends its size")
        ->type_name("COLS")->required()->check(validator(check_u16, "COLS"));
    host->add_option("--rows", host_rows, "The rows of the PTY until the first client sends its size")
        ->type_name("ROWS")->required()->check(validator(check_u16, "ROWS"));
    host->add_option("--owner", host_args.owner, "The owner, as `run` got it")
        ->type_name("OWNER")->check(validator(check_text, "TEXT"));
    host->add_option("--launch-session", host_args.launch_session, "The launch session identity, as `run` got it")
        ->type_name("IDENTITY")->check(validator(check_text, "TEXT"));
    host->add_option("--path-check-ms", path_check,
                     "The time in milliseconds between two checks that the socket path and the lock path still name "
                     "the files of the supervisor, else BRUME_SESSION_PATH_CHECK_MS. A test sets the variable, "
                     "because `run` passes its environment to the supervisor")
        ->type_name("MS")->check(validator(check_u64, "MS"));
    add_command(host, "The agent command");

    help = app.add_subcommand("help", "Prints the help of brume-session or of a subcommand");
    help->add_option("SUBCOMMAND", help_topic, "The subcommand");

    for (CLI::App* sub : {run, attach, list, stop, hook, host, help}) sub->fallthrough();
  }

  void add_command(CLI::App* sub, const std::string& about) {
    sub->add_option("COMMAND", command_before_dashes, about + ". It follows `--`")->type_name("COMMAND");
  }
};

bool is_command_subcommand(const std::string& word) { return word == "run" || word == "host"; }

}  // namespace

std::optional<uint64_t> parse_u64(const std::string& text) {
  size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  if (start >= text.size()) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t path_check_interval_ms(const std::optional<uint64_t>& option, const char* variable) {
  uint64_t value = 60000;
  if (option) value = *option;
  else if (variable && quill::util::IsValidUtf8(variable))
    if (auto parsed = parse_u64(variable)) value = *parsed;
  return value == 0 ? 1 : value;
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& argv) {
  Tree tree;
  if (argv.size() <= 1) return CliExit{2, tree.app.help()};
  // The agent command is everything after the first "--" of `run` and `host`, taken unchanged.
  std::vector<std::string> words(argv.begin() + 1, argv.end());
  std::optional<std::vector<std::string>> command;
  auto dashes = std::find(words.begin(), words.end(), "--");
  if (dashes != words.end() && std::any_of(words.begin(), dashes, is_command_subcommand)) {
    command = std::vector<std::string>(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  std::reverse(words.begin(), words.end());
  // Taken before parsing: afterwards the parser gives the help of the subcommand it selected.
  const std::string root_help = tree.app.help();
  try {
    tree.app.parse(words);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    tree.app.exit(e, out, err);
    return CliExit{0, out.str()};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, "brume-session 0.1.0\n"};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    tree.app.exit(e, out, err);
    return CliExit{2, out.str() + err.str()};
  }
  if (tree.help->parsed()) {
    if (!tree.help_topic) return CliExit{0, root_help};
    for (CLI::App* sub : tree.app.get_subcommands({}))
      if (sub->get_name() == *tree.help_topic) return CliExit{0, sub->help(tree.app.get_name())};
    return CliExit{2, "the subcommand '" + *tree.help_topic + "' wasn't recognized\n"};
  }
  bool takes_command = tree.run->parsed() || tree.host->parsed();
  if (!tree.command_before_dashes.empty())
    return CliExit{2, "the agent command goes after --, not before it: " + tree.command_before_dashes.front() + "\n" +
                          (tree.run->parsed() ? tree.run : tree.host)->help(tree.app.get_name())};
  if (takes_command && (!command || command->empty()))
    return CliExit{2, "the following required argument was not provided: command\n" +
                          (tree.run->parsed() ? tree.run : tree.host)->help(tree.app.get_name())};
  if (!takes_command && command) return CliExit{2, "an agent command after -- is only for run\n"};

  Cli cli{tree.session_dir, ListArgs{}};
  if (tree.run->parsed()) {
    tree.run_args.command = *command;
    cli.command = tree.run_args;
  } else if (tree.attach->parsed()) {
    cli.command = tree.attach_args;
  } else if (tree.list->parsed()) {
    cli.command = tree.list_args;
  } else if (tree.stop->parsed()) {
    tree.stop_args.grace = *parse_u64(tree.grace);
    cli.command = tree.stop_args;
  } else if (tree.hook->parsed()) {
    tree.hook_args.wait_ms = *parse_u64(tree.wait_ms);
    cli.command = tree.hook_args;
  } else if (tree.host->parsed()) {
    tree.host_args.cols = to_u16(tree.host_cols);
    tree.host_args.rows = to_u16(tree.host_rows);
    if (!tree.path_check.empty()) tree.host_args.path_check_ms = parse_u64(tree.path_check);
    tree.host_args.command = *command;
    cli.command = tree.host_args;
  } else {
    return CliExit{2, "a subcommand is required but one was not provided\n"};
  }
  return cli;
}

}  // namespace brume::session
