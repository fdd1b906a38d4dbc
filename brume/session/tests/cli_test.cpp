#include <gtest/gtest.h>

#include "brume/session/cli.h"

namespace brume::session {
namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "brume-session");
  return parse_cli(words);
}

int status_of(const std::vector<std::string>& words) {
  auto parsed = parse(words);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  return -1;  // parsed into a Cli
}

template <class Args>
Args args_of(const std::vector<std::string>& words, std::optional<std::string>* dir = nullptr) {
  auto parsed = parse(words);
  EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << (std::holds_alternative<CliExit>(parsed) ? std::get<CliExit>(parsed).text : "");
  auto& cli = std::get<Cli>(parsed);
  if (dir) *dir = cli.session_dir;
  return std::get<Args>(cli.command);
}

TEST(CommandLine, StatusTable) {
  const std::string id = "abcdefgh2345";
  struct Case {
    std::vector<std::string> words;
    int status;  // -1: parsed
  };
  std::vector<Case> cases = {
      {{}, 2},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"--help"}, 0},
      {{"help"}, 0},
      {{"help", "run"}, 0},
      {{"run", "--id", id, "--", "cmd", "/c", "echo", "hi"}, -1},
      {{"run", "--id", id, "cmd", "/c", "echo", "hi"}, 2},
      {{"run", "--id", id}, 2},
      {{"run", "--id", id, "--"}, 2},
      {{"run", "--id", "abcdefgh234", "--", "x"}, 2},
      {{"run", "--id", "abcdefgh23456", "--", "x"}, 2},
      {{"run", "--id", "Abcdefgh2345", "--", "x"}, 2},
      {{"run", "--id", "abcdefgh2341", "--", "x"}, 2},
      {{"run", "--no-breakaway", "--id", id, "--", "x"}, -1},
      {{"attach", id}, -1},
      {{"attach", "abcdefgh2340"}, 2},
      {{"stop", "abcdefgh234\xc3\xa9"}, 2},
      {{"host", "--id", "abcdefgh2349", "--cols", "1", "--rows", "1", "--", "x"}, 2},
      {{"--session-dir", "", "list"}, 2},
      {{"hook", "--token-env", "T", "--port-file", "", "--endpoint", "/e"}, 2},
      {{"hook", "--port-file", "/p", "--endpoint", "/e"}, 2},
      {{"hook", "--token-env", "T", "--endpoint", "/e"}, 2},
      {{"hook", "--token-env", "T", "--port-file", "/p"}, 2},
      {{"stop", id, "--grace=-5"}, 2},
      {{"stop", id, "--grace", "18446744073709551616"}, 2},
      {{"host", "--id", id, "--cols", "70000", "--rows", "1", "--", "x"}, 2},
      {{"host", "--id", id, "--cols", "0", "--rows", "0", "--", "x"}, -1},
      {{"list", "--jso"}, 2},
      {{"lis"}, 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(status_of(c.words), c.status) << shown;
  }
  EXPECT_EQ(std::get<CliExit>(parse({"--version"})).text, "brume-session 0.1.0\n");
}

TEST(CommandLine, RunRecord) {
  auto run = args_of<RunArgs>({"run", "--id", "abcdefgh2345", "--", "tool", "--verbose", "-x", "--"});
  EXPECT_EQ(run.id, "abcdefgh2345");
  EXPECT_FALSE(run.owner.has_value());
  EXPECT_FALSE(run.launch_session.has_value());
  EXPECT_FALSE(run.no_breakaway);
  EXPECT_EQ(run.command, (std::vector<std::string>{"tool", "--verbose", "-x", "--"}));
  auto with = args_of<RunArgs>({"run", "--owner", "", "--launch-session=ls", "--id", "abcdefgh2345", "--", "x"});
  EXPECT_EQ(with.owner, "");
  EXPECT_EQ(with.launch_session, "ls");
}

TEST(CommandLine, GlobalDirectoryBeforeOrAfter) {
  std::optional<std::string> before, after;
  args_of<ListArgs>({"--session-dir", "D", "list"}, &before);
  args_of<ListArgs>({"list", "--session-dir", "D"}, &after);
  EXPECT_EQ(before, "D");
  EXPECT_EQ(after, "D");
}

TEST(CommandLine, DefaultsAndNumbers) {
  auto stop = args_of<StopArgs>({"stop", "abcdefgh2345"});
  EXPECT_EQ(stop.grace, 7000u);
  EXPECT_FALSE(stop.json);
  EXPECT_EQ(args_of<StopArgs>({"stop", "abcdefgh2345", "--grace", "+250"}).grace, 250u);
  auto hook = args_of<HookArgs>({"hook", "--token-env", "", "--port-file", "/p", "--endpoint", ""});
  EXPECT_EQ(hook.wait_ms, 800u);
  EXPECT_EQ(hook.token_env, "");
  auto host = args_of<HostArgs>({"host", "--id", "abcdefgh2345", "--cols", "0", "--rows", "+7", "--", "a"});
  EXPECT_EQ(host.cols, 0);
  EXPECT_EQ(host.rows, 7);
  EXPECT_FALSE(host.path_check_ms.has_value());
}

TEST(CommandLine, PathCheckInterval) {
  EXPECT_EQ(path_check_interval_ms(std::nullopt, nullptr), 60000u);
  EXPECT_EQ(path_check_interval_ms(std::nullopt, "abc"), 60000u);
  EXPECT_EQ(path_check_interval_ms(std::nullopt, "-5"), 60000u);
  EXPECT_EQ(path_check_interval_ms(std::nullopt, ""), 60000u);
  EXPECT_EQ(path_check_interval_ms(std::nullopt, "+250"), 250u);
  EXPECT_EQ(path_check_interval_ms(std::nullopt, "0"), 1u);
  EXPECT_EQ(path_check_interval_ms(0, "250"), 1u);
  EXPECT_EQ(path_check_interval_ms(std::nullopt, "18446744073709551616"), 60000u);
}

TEST(CommandLine, HiddenItemsStayOutOfHelp) {
  std::string root = std::get<CliExit>(parse({"--help"})).text;
  for (const char* shown : {"run", "attach", "list", "stop", "hook", "help"}) EXPECT_NE(root.find(shown), std::string::npos);
  EXPECT_EQ(root.find("host"), std::string::npos);
  std::string run = std::get<CliExit>(parse({"run", "--help"})).text;
  EXPECT_EQ(run.find("--no-breakaway"), std::string::npos);
  EXPECT_NE(std::get<CliExit>(parse({"stop", "--help"})).text.find("7000"), std::string::npos);
}

// The agent command after `--` is split off before parsing; the help of the two subcommands that
// take it still names it, and words meant for it but given before `--` stay a usage error.
TEST(CommandLine, TheHelpOfRunAndHostNamesTheCommandAfterTheDashes) {
  struct Case {
    std::vector<std::string> words;
    const char* about;
  };
  for (const Case& c : std::vector<Case>{
           {{"run", "--help"}, "The agent command of a new session. Its cwd and environment are those of this process"},
           {{"help", "run"}, "The agent command of a new session"},
           {{"host", "--help"}, "The agent command"},
       }) {
    const auto help = std::get<CliExit>(parse(c.words));
    EXPECT_EQ(help.status, 0) << c.words[0];
    EXPECT_NE(help.text.find("COMMAND"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find(c.about), std::string::npos) << help.text;
  }
  const auto before = std::get<CliExit>(parse({"run", "--id", "abcdefgh2345", "tool", "--", "x"}));
  EXPECT_EQ(before.status, 2);
  EXPECT_NE(before.text.find("tool"), std::string::npos) << before.text;
}

// Every help of a subcommand names the program before it, whichever way it is reached: the refusals
// of a misplaced or missing agent command too.
TEST(CommandLine, TheUsageLineOfASubcommandNamesTheProgram) {
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* usage;
  };
  for (const Case& c : std::vector<Case>{
           {{"run", "--help"}, 0, "Usage: brume-session run"},
           {{"help", "run"}, 0, "Usage: brume-session run"},
           {{"help", "stop"}, 0, "Usage: brume-session stop"},
           {{"run", "--id", "abcdefgh2345", "tool", "--", "x"}, 2, "Usage: brume-session run"},
           {{"host", "--id", "abcdefgh2345", "--cols", "80", "--rows", "24", "tool", "--", "x"}, 2, "Usage: brume-session host"},
           {{"run", "--id", "abcdefgh2345"}, 2, "Usage: brume-session run"},
           {{"run", "--id", "abcdefgh2345", "--"}, 2, "Usage: brume-session run"},
       }) {
    const auto exit = std::get<CliExit>(parse(c.words));
    EXPECT_EQ(exit.status, c.status) << testing::PrintToString(c.words);
    EXPECT_NE(exit.text.find(c.usage), std::string::npos) << exit.text;
  }
}

// The standard help subcommand: no subcommand named is the root's help, a named one its own.
TEST(CommandLine, TheHelpSubcommandGivesTheRootsHelpOrANamedSubcommands) {
  const auto root = std::get<CliExit>(parse({"--help"}));
  const auto help = std::get<CliExit>(parse({"help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.text, root.text);
  for (const char* shown : {"run", "attach", "list", "stop", "hook", "help"}) EXPECT_NE(help.text.find(shown), std::string::npos);
  const auto stop = std::get<CliExit>(parse({"help", "stop"}));
  EXPECT_EQ(stop.status, 0);
  EXPECT_NE(stop.text.find("7000"), std::string::npos);
  EXPECT_EQ(stop.text.find("attach"), std::string::npos);
  EXPECT_EQ(std::get<CliExit>(parse({"help", "nothing"})).status, 2);
}

}  // namespace
}  // namespace brume::session
