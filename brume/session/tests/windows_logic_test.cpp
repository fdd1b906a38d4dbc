// The portable logic of the Windows back end: quoting, the environment block and the agent
// command resolution over an in-memory file seam.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "brume/session/platform/windows_agent_command.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session {
namespace {

using namespace windows_text;
using windows_command::ErrorKind;

// Checks how Windows command lines and environment blocks are written, and how the command of an
// agent becomes a program with arguments, without touching a disk. Quoting runs through a helper
// that widens the items, builds the line and cuts its last unit, which is not part of the compared
// text. The resolution tests share a fixture whose in-memory files and environment they change
// step by step, so each answer depends on the additions and removals before it. The last test
// passes results on to the functions that decide on a refusal and word the start error.
std::string line_of(const std::vector<std::string>& items) {
  std::vector<Wide> wide;
  for (const auto& i : items) wide.push_back(widen(i));
  auto line = make_command_line(wide);
  EXPECT_TRUE(line.ok) << line.error;
  return display(line.value.substr(0, line.value.size() - 1));
}

TEST(WindowsText, QuotingTable) {
  struct Case {
    std::string item, written;
  };
  for (const auto& c : std::vector<Case>{{"a b", "\"a b\""},
                                         {"", "\"\""},
                                         {"x\\y", "x\\y"},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         {"dir\\ x\\", "\"dir\\ x\\\\\""},
                                         {"a\\\"b", "\"a\\\\\\\"b\""}})
    EXPECT_EQ(line_of({"C:\\p.exe", c.item}), "\"C:\\p.exe\" " + c.written) << c.item;
  // Windows knows no escape for a quote in the program name, so such a path cannot be written.
  auto quoted = make_command_line({u"C:\\a\"b.exe"});
  EXPECT_FALSE(quoted.ok);
  EXPECT_EQ(quoted.error, "the program path holds a quote");
  // A NUL would end the command line early and silently drop the rest.
  auto nul = make_command_line({u"p", Wide(u"a\0b", 3)});
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.error, std::string("a\0b", 3) + " holds a NUL character");
  EXPECT_EQ(display(Wide(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(WindowsText, EnvironmentBlockSortsByUpperCaseNameAndKeepsOrderOfEquals) {
  auto block = build_environment_block({{u"b", u"1"}, {u"Path", u"x"}, {u"A", u"2"}, {u"PATH", u"y"}, {u"a", u"3"}});
  ASSERT_TRUE(block.ok);
  // By upper-case name the order is A, B, PATH. `A` and `a` compare equal and keep their given
  // order, as do `Path` and `PATH`. Each entry ends in a NUL and one more closes the block.
  EXPECT_EQ(block.value, Wide(u"A=2\0a=3\0b=1\0Path=x\0PATH=y\0\0", 27));
  // Even an empty block needs two NULs.
  EXPECT_EQ(build_environment_block({}).value, Wide(u"\0\0", 2));
  EXPECT_FALSE(build_environment_block({{Wide(u"N\0", 2), u"v"}}).ok);
}

struct MemoryFiles : windows_command::Files {
  // Keys are compared exactly, so a test also fixes the spelling and case of the path being tried.
  std::map<std::string, std::string> files;
  bool is_file(const std::string& path) const override { return files.count(path) > 0; }
  std::optional<std::string> read_prefix(const std::string& path, size_t limit) const override {
    auto found = files.find(path);
    // A missing file gives no value, unlike an empty one, which gives an empty text.
    if (found == files.end()) return std::nullopt;
    return found->second.substr(0, limit);
  }
};

struct Resolution : ::testing::Test {
  MemoryFiles fs;
  // The quotes keep the semicolon inside the second folder: the search covers `C:\d1` and then
  // `C:\d;2`, not three folders.
  windows_command::Environment env{{"Path", "C:\\d1;\"C:\\d;2\""}};
  windows_command::Resolved resolve(std::vector<std::string> command) {
    return windows_command::resolve_agent_command(command, env, "C:\\work", fs);
  }
};

TEST_F(Resolution, SearchesDirectoriesAndExtensionsInOrder) {
  fs.files["C:\\d;2\\agent.exe"] = "";
  fs.files["C:\\d;2\\agent.com"] = "";
  auto found = resolve({"agent", "--x"});
  ASSERT_TRUE(found.ok) << found.message;
  // `C:\d1` has no match, so the second folder answers, and there `.com` comes before `.exe`.
  // Later arguments pass through unchanged.
  EXPECT_EQ(found.argv, (std::vector<std::string>{"C:\\d;2\\agent.com", "--x"}));
  EXPECT_FALSE(resolve({"agent.exe.com"}).ok);
  fs.files["C:\\work\\tools\\agent.exe"] = "";
  // A name with a folder part is taken from the working directory and not searched in PATH.
  EXPECT_EQ(resolve({"tools\\agent"}).argv, (std::vector<std::string>{"C:\\work\\tools\\agent.exe"}));
  auto none = resolve({"missing"});
  EXPECT_EQ(none.kind, ErrorKind::NotFound);
  EXPECT_EQ(none.message, "no executable missing is found");
  EXPECT_EQ(resolve({}).message, "the command of the agent is empty");
  env.push_back({"PATHEXT", "EXE;CMD"});
  // These extensions lack their dots, and `agent` is not found although `agent.exe` lies in a
  // searched folder.
  EXPECT_FALSE(resolve({"agent"}).ok);
}

// A name with a drive letter has a component besides the file name: one candidate under the working
// directory (that of its drive), never a search of PATH.
TEST_F(Resolution, ADriveRelativeNameIsOneCandidateAndNoSearch) {
  // This file lies on the PATH, so a search would find it and the loop below would fail.
  fs.files["C:\\d1\\agent.exe"] = "";
  struct Case {
    const char* name;
    const char* found;
  };
  for (const char* name : {"C:agent", "c:agent", "D:agent"}) {
    const auto resolved = resolve({name});
    EXPECT_EQ(resolved.kind, ErrorKind::NotFound) << name << " resolved to " << (resolved.ok ? resolved.argv[0] : "");
  }
  fs.files["C:\\work\\agent.exe"] = "";
  fs.files["D:agent.exe"] = "";
  // Drive C, in either case, is that of the working directory, so the name joins it. Drive D is
  // another one, so the name stays relative to that drive and only gains its extension.
  for (const Case& c : std::vector<Case>{{"C:agent", "C:\\work\\agent.exe"},
                                         {"c:agent", "C:\\work\\agent.exe"},
                                         {"D:agent", "D:agent.exe"}}) {
    const auto resolved = resolve({c.name});
    ASSERT_TRUE(resolved.ok) << c.name << ": " << resolved.message;
    EXPECT_EQ(resolved.argv[0], c.found) << c.name;
  }
}

TEST_F(Resolution, BatchLaunchers) {
  // The answer comes from the batch text: neither the script nor `x.exe` is among the files.
  fs.files["C:\\d1\\agent.cmd"] = "@echo off\r\n\"%~dp0\\x.exe\" %*\r\n\"%dp0%\\node_modules\\pkg\\cli.js\" %*\r\n";
  fs.files["C:\\d1\\node.exe"] = "";
  auto js = resolve({"agent", "a1"});
  ASSERT_TRUE(js.ok) << js.message;
  // A script needs an interpreter: the `node.exe` beside the batch file is taken and the script
  // becomes its first argument.
  EXPECT_EQ(js.argv, (std::vector<std::string>{"C:\\d1\\node.exe", "C:\\d1\\node_modules\\pkg\\cli.js", "a1"}));
  fs.files.erase("C:\\d1\\node.exe");
  fs.files["C:\\d;2\\node.exe"] = "";
  // With none beside the batch file, PATH is searched for it.
  EXPECT_EQ(resolve({"agent"}).argv[0], "C:\\d;2\\node.exe");
  fs.files.erase("C:\\d;2\\node.exe");
  // The script is known but nothing can run it, so the kind is Unsupported and not NotFound.
  EXPECT_EQ(resolve({"agent"}).kind, ErrorKind::Unsupported);

  fs.files["C:\\d1\\tool.bat"] = "\"%dp0%\\bin\\tool.exe\" run %*";
  EXPECT_EQ(resolve({"tool", "x"}).argv, (std::vector<std::string>{"C:\\d1\\bin\\tool.exe", "x"}));
  // Four refusals: another interpreter in front, no `%*` to pass the arguments on, a variable left
  // inside the path, and a byte that is no UTF-8.
  for (std::string body : std::vector<std::string>{"powershell \"%dp0%\\x.ps1\" %*", "\"%dp0%\\x.exe\"", "\"%dp0%\\%x%.exe\" %*",
                           std::string("\"%dp0%\\x.exe\" %* \xff")}) {
    fs.files["C:\\d1\\other.cmd"] = body;
    auto refused = resolve({"other"});
    EXPECT_EQ(refused.kind, ErrorKind::Unsupported) << body;
    EXPECT_EQ(refused.message, "the batch file C:\\d1\\other.cmd names no executable or script that brume-session "
                               "can start without cmd.exe");
  }
  // The launching line comes only after 65536 bytes of padding, and the file is refused.
  fs.files["C:\\d1\\big.cmd"] = std::string(65536, ' ') + "\n\"%dp0%\\x.exe\" %*";
  EXPECT_EQ(resolve({"big"}).kind, ErrorKind::Unsupported);
}

// The supervisor and `run` hand the resolution Windows texts: an unpaired surrogate in an argument
// or a path reaches the agent as it was, and only a batch file it cannot see through refuses `run`.
TEST_F(Resolution, WindowsTextsAndWhatTheCallersMakeOfIt) {
  Wide lone(1, char16_t(0xDC01));
  Wide dir = u"C:\\d" + lone;
  // The file seam takes byte strings; WTF-8 keeps the lone surrogate distinct where plain UTF-8
  // could not hold it.
  fs.files[wtf8(dir + u"\\agent.exe")] = "";
  WidePairs wide_env{{u"PATH", dir}};
  auto found = windows_command::resolve_agent_command({u"agent", u"x" + lone}, wide_env, u"C:\\work", fs);
  ASSERT_TRUE(found.ok) << found.message;
  // Compared unit by unit: nothing was replaced on the way to the agent.
  EXPECT_EQ(found.argv, (std::vector<Wide>{dir + u"\\agent.exe", u"x" + lone}));
  EXPECT_FALSE(windows_command::launch_refusal(found));

  auto missing = windows_command::resolve_agent_command({u"gone" + lone}, wide_env, u"C:\\work", fs);
  ASSERT_FALSE(missing.ok);
  // Only messages show U+FFFD; the argument itself is not altered.
  EXPECT_EQ(missing.message, "no executable gone\xEF\xBF\xBD is found");
  EXPECT_FALSE(windows_command::launch_refusal(missing));  // the supervisor reports it, `run` does not
  // The command is joined with single spaces and no quotes, for reading and not for running.
  EXPECT_EQ(windows_command::agent_start_error({u"gone" + lone, u"a b"}, missing.message).message,
            "cannot start `gone\xEF\xBF\xBD a b`: no executable gone\xEF\xBF\xBD is found");
  EXPECT_EQ(windows_command::agent_start_error({u"x"}, "m").code, "agent_start");

  fs.files[wtf8(dir + u"\\other.cmd")] = "powershell \"%dp0%\\x.ps1\" %*";
  auto refused = windows_command::launch_refusal(
      windows_command::resolve_agent_command({u"other"}, wide_env, u"C:\\work", fs));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "the batch file C:\\d\xEF\xBF\xBD\\other.cmd names no executable or script that "
                              "brume-session can start without cmd.exe");
  EXPECT_EQ(refused->code, "unsupported_command");
  EXPECT_EQ(refused->error_class, 2);
  // An empty command is an error of the resolution, but no refusal.
  EXPECT_FALSE(windows_command::launch_refusal(windows_command::resolve_agent_command({}, wide_env, u"C:\\work", fs)));
}

}  // namespace
}  // namespace brume::session
