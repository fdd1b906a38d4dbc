// The preparation of a Windows process start over a stand-in host: command lines of both parsers,
// the program search, the environment block's merge and order, verbatim prefixes.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ombrix/windows/command_line.h"
#include "ombrix/windows/environment_block.h"
#include "ombrix/windows/launch_preparation.h"
#include "ombrix/windows/lowercase.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace {

using namespace ombrix::windows;
using ombrix::service::spawning::EnvPolicy;

std::string U8(const std::u16string& text) { return LossyUtf8Of(text); }
std::u16string U16(const std::string& text) { return Utf16Of(text); }

TEST(CommandLine, OrdinaryQuoting) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"a b", "", "x"}, R"("C:\p.exe" "a b" "" x)"},
      {{"say \"hi\""}, R"("C:\p.exe" "say \"hi\"")"},
      {{"dir\\"}, R"("C:\p.exe" dir\)"},
      {{"a dir\\"}, R"("C:\p.exe" "a dir\\")"},
      {{"a\\\\\"b c"}, R"("C:\p.exe" "a\\\\\"b c")"},
      {{"tab\there"}, "\"C:\\p.exe\" \"tab\there\""},
      {{"-N", "", "-f", "key"}, R"("C:\p.exe" -N "" -f key)"},
      {{}, R"("C:\p.exe")"},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> arguments;
    for (const auto& a : c.arguments) arguments.push_back(U16(a));
    EXPECT_EQ(U8(BuildCommandLine(u"C:\\p.exe", arguments)), c.line);
  }
}

TEST(CommandLine, BatchFilesThroughTheCommandInterpreter) {
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    std::string line;  // empty: refused with `refusal`
    std::string_view refusal;
  } cases[] = {
      {"C:\\t\\run.cmd", {"", "50%", "a&b"}, R"(cmd.exe /D /E:ON /V:OFF /C ""C:\t\run.cmd" "" "50%%cd:~,%" "a&b"")", {}},
      {"C:\\t\\run.bat", {"x\"y"}, R"(cmd.exe /D /E:ON /V:OFF /C ""C:\t\run.bat" "x""y"")", {}},
      {"\\\\?\\C:\\t\\run.bat", {"plain-1.txt", "end\\"}, R"(cmd.exe /D /E:ON /V:OFF /C ""C:\t\run.bat" plain-1.txt "end\\"")", {}},
      {"C:\\t\\run.bat", {"a\\\"b"}, R"(cmd.exe /D /E:ON /V:OFF /C ""C:\t\run.bat" "a\\""b"")", {}},
      {"C:\\t\\run.bat", {"line\nfeed"}, "", kBatchArgumentRefused},
      {"C:\\t\\run.bat", {std::string("n\0l", 3)}, "", kBatchArgumentRefused},
      {"C:\\t\\\"q.bat", {}, "", kBatchPathRefused},
      {"C:\\t\\dir\\", {}, "", kBatchPathRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::u16string> arguments;
    for (const auto& a : c.arguments) arguments.push_back(U16(a));
    auto line = BuildBatchCommandLine(U16(c.path), arguments);
    if (c.line.empty()) {
      ASSERT_TRUE(std::holds_alternative<LaunchRefusal>(line));
      EXPECT_EQ(std::get<LaunchRefusal>(line).text, c.refusal);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::u16string>(line)) << std::get<LaunchRefusal>(line).text;
      EXPECT_EQ(U8(std::get<std::u16string>(line)), c.line);
    }
  }
  // The 28-character start: no AutoRun, extensions on, delayed expansion off.
  EXPECT_EQ(std::u16string_view(u"cmd.exe /D /E:ON /V:OFF /C \"").size(), 28u);
  // Code units 0x7F to 0x9F are quoted, 0xA0 and above are not.
  auto high = std::get<std::u16string>(BuildBatchCommandLine(u"C:\\r.bat", {u"\u00e9", u"\u0085"}));
  EXPECT_EQ(high, u"cmd.exe /D /E:ON /V:OFF /C \"\"C:\\r.bat\" \u00e9 \"\u0085\"\"");
}

TEST(WindowsPaths, VerbatimPrefixRemoval) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\\\\?\\UNC\\srv\\pub\\a\\b", "\\\\srv\\pub\\a\\b"},
      {"\\\\?\\UNC\\srv\\pub", "\\\\srv\\pub\\"},
      {"\\\\?\\C:\\Users\\x", "C:\\Users\\x"},
      {"\\\\?\\c:", "c:"},
      {"\\\\?\\C:\\", "C:\\"},
      {"C:\\a\\\\", "C:\\a\\\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\\\srv\\pub\\a", "\\\\srv\\pub\\a"},
      {"\\\\?\\Volume{1}\\a", "\\\\?\\Volume{1}\\a"},
      {"\\\\?\\GLOBALROOT\\Device\\x", "\\\\?\\GLOBALROOT\\Device\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(StripVerbatimPrefix(U16(c.in))), c.out) << c.in;
}

TEST(WindowsPaths, NamesExtensionsAndJoins) {
  struct Case {
    std::string path;
    std::size_t components;
    std::optional<std::string> name;
    bool extension;
  } cases[] = {
      {"notepad", 1, "notepad", false},  {"tool.txt", 1, "tool.txt", true}, {".profile", 1, ".profile", false},
      {"sub\\tool", 2, "tool", false},   {"C:\\a\\b.exe", 4, "b.exe", true}, {"..", 1, std::nullopt, false},
      {".\\x", 2, "x", false},           {"a\\.\\b\\", 2, "b", false},      {"x.", 1, "x.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::u16string path = U16(c.path);
    EXPECT_EQ(ComponentCount(path), c.components);
    auto name = FileNameOf(path);
    EXPECT_EQ(name ? std::optional(U8(std::u16string(*name))) : std::nullopt, c.name);
    if (name) {
      EXPECT_EQ(HasExtension(*name), c.extension);
    }
  }
  EXPECT_EQ(U8(JoinPath(u"C:\\dir", u"git.EXE")), "C:\\dir\\git.EXE");
  EXPECT_EQ(U8(JoinPath(u"C:\\dir\\", u"D:\\x")), "D:\\x");
  EXPECT_EQ(U8(JoinPath(u"C:\\dir", u"\\x")), "C:\\x");
  EXPECT_EQ(U8(JoinPath(u"", u"x")), "x");
  EXPECT_EQ(U8(*ParentOf(u"C:\\a\\link")), "C:\\a");
  EXPECT_EQ(U8(*ParentOf(u"C:\\link")), "C:\\");
  EXPECT_EQ(U8(*ParentOf(u"link")), "");
  EXPECT_FALSE(ParentOf(u"C:\\"));
}

// A host of files and variables held in memory.
class StandInHost : public LaunchHost {
 public:
  std::set<std::string> files;
  std::optional<std::string> system = "C:\\Windows\\system32", windows = "C:\\Windows";
  std::map<std::string, std::string> variables;
  std::vector<std::string> own;
  mutable std::vector<std::string> probed;

  bool Exists(const std::u16string& path) const override {
    probed.push_back(U8(path));
    return files.contains(U8(path));
  }
  std::optional<std::u16string> SystemDirectory() const override { return system ? std::optional(U16(*system)) : std::nullopt; }
  std::optional<std::u16string> WindowsDirectory() const override {
    return windows ? std::optional(U16(*windows)) : std::nullopt;
  }
  std::optional<std::u16string> Variable(const std::u16string& name) const override {
    auto found = variables.find(U8(name));
    return found == variables.end() ? std::nullopt : std::optional(U16(found->second));
  }
  std::variant<std::u16string, WindowsFailure> Expand(const std::u16string& text) const override {
    std::string out, in = U8(text);
    for (std::size_t at = 0; at < in.size();) {
      auto open = in.find('%', at);
      auto close = open == std::string::npos ? std::string::npos : in.find('%', open + 1);
      if (close == std::string::npos) {
        out += in.substr(at);
        break;
      }
      auto name = in.substr(open + 1, close - open - 1);
      if (name == "BROKEN") return WindowsFailure::System(203);
      auto value = variables.find(name);
      out += in.substr(at, open - at) + (value == variables.end() ? "%" + name + "%" : value->second);
      at = close + 1;
    }
    return U16(out);
  }
  std::vector<std::string> OwnEnvironment() const override { return own; }
};

std::string Found(const StandInHost& host, const std::string& program) {
  auto found = FindExec(host, U16(program));
  return U8(std::get<FoundProgram>(found).path);
}

TEST(ProgramSearch, DirectoriesInOrderWithTheExtensionList) {
  StandInHost host;
  host.files = {"C:\\Windows\\system32\\notepad.EXE", "C:\\tools\\tool.txt", "C:\\bin\\.profile.COM",
                "C:\\Windows\\system32\\where.EXE", "sub\\tool.BAT", "C:\\home\\bin\\git.EXE", "C:\\Windows\\only.COM"};
  host.variables = {{"PATH", "C:\\tools;\"C:\\with;semicolon\";%BROKEN%;%HOME%\\bin;C:\\bin"},
                    {"HOME", "C:\\home"},
                    {"SystemRoot", "C:\\Windows"}};
  EXPECT_EQ(Found(host, "notepad"), "C:\\Windows\\system32\\notepad.EXE");
  EXPECT_EQ(host.probed[0], "C:\\Windows\\system32\\notepad.COM");  // extensions in list order
  EXPECT_EQ(Found(host, "tool.txt"), "C:\\tools\\tool.txt");
  EXPECT_EQ(Found(host, ".profile"), "C:\\bin\\.profile.COM");
  EXPECT_EQ(Found(host, "%SystemRoot%\\system32\\where"), "C:\\Windows\\system32\\where.EXE");
  EXPECT_EQ(Found(host, "sub\\tool"), "sub\\tool.BAT");
  EXPECT_EQ(Found(host, "git"), "C:\\home\\bin\\git.EXE");
  EXPECT_EQ(Found(host, "only"), "C:\\Windows\\only.COM");
  EXPECT_EQ(Found(host, "missing"), "missing");

  // The entry that could not be expanded is skipped and reported; the quoted one kept its ";".
  host.probed.clear();
  auto found = std::get<FoundProgram>(FindExec(host, u"nowhere.exe"));
  ASSERT_EQ(found.skipped.size(), 1u);
  EXPECT_EQ(U8(found.skipped[0].entry), "%BROKEN%");
  EXPECT_EQ(found.skipped[0].failure.hresult, static_cast<std::int32_t>(0x800700CB));
  EXPECT_NE(std::find(host.probed.begin(), host.probed.end(), "C:\\with;semicolon\\nowhere.exe"), host.probed.end());

  // A PATHEXT of the agent's own replaces the default list; an item without a dot gets one.
  host.variables["PATHEXT"] = ".exe;bat";
  host.files.insert("C:\\tools\\x.bat");
  EXPECT_EQ(Found(host, "x"), "C:\\tools\\x.bat");
}

TEST(ProgramSearch, ADirectoryThatCannotBeReadIsSkippedNotTakenAsTheCurrentOne) {
  StandInHost host;
  host.system.reset();
  host.windows.reset();
  host.files = {"notepad.EXE"};  // would be found in the current directory
  EXPECT_EQ(Found(host, "notepad"), "notepad");
  for (const auto& probe : host.probed) EXPECT_NE(probe, "notepad.EXE");
}

TEST(ProgramSearch, ResolveExecBuildsTheFourStrings) {
  StandInHost host;
  host.files = {"C:\\t\\run.cmd", "C:\\Windows\\system32\\where.EXE"};
  host.variables = {{"PATH", "C:\\t"}};
  auto batch = std::get<PreparedLaunch>(ResolveExec(host, u"run.cmd", {u"", u"50%", u"a&b"}, EnvPolicy::Inherit(), u"\\\\?\\C:\\w"));
  EXPECT_EQ(U8(batch.application), "C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(U8(batch.command_line), R"(cmd.exe /D /E:ON /V:OFF /C ""C:\t\run.cmd" "" "50%%cd:~,%" "a&b"")");
  EXPECT_EQ(U8(*batch.working_directory), "C:\\w");
  EXPECT_FALSE(batch.environment_block);

  auto plain = std::get<PreparedLaunch>(ResolveExec(host, u"where", {u"a b"}, EnvPolicy::Clear(), std::nullopt));
  EXPECT_EQ(U8(plain.application), "C:\\Windows\\system32\\where.EXE");
  EXPECT_EQ(U8(plain.command_line), R"("C:\Windows\system32\where.EXE" "a b")");
  EXPECT_EQ(*plain.environment_block, std::u16string(1, u'\0'));
  EXPECT_FALSE(plain.working_directory);

  auto refused = ResolveExec(host, u"run.cmd", {u"a\nb"}, EnvPolicy::Inherit(), std::nullopt);
  EXPECT_EQ(std::get<WindowsFailure>(refused), WindowsFailure::Message(std::string(kBatchArgumentRefused)));
  host.system.reset();
  auto no_system = ResolveExec(host, u"C:\\t\\run.cmd", {}, EnvPolicy::Inherit(), std::nullopt);
  EXPECT_EQ(std::get<WindowsFailure>(no_system).text, kNoSystemDirectory);
  auto broken = ResolveExec(host, u"%BROKEN%\\x", {}, EnvPolicy::Inherit(), std::nullopt);
  EXPECT_EQ(std::get<WindowsFailure>(broken).hresult, static_cast<std::int32_t>(0x800700CB));
}

std::vector<std::string> BlockEntries(const std::u16string& block) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < block.size() && block[start] != u'\0') {
    auto end = block.find(u'\0', start);
    entries.push_back(U8(block.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(start + 1, block.size());  // one more NUL after the last
  return entries;
}

TEST(EnvironmentBlock, OrderMergeAndForms) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(BlockEntries(*BuildEnvironmentBlock(EnvPolicy::Replace({{"b", "2"}, {"A", "1"}, {"a_1", "3"}}), {})),
            (Entries{"A=1", "a_1=3", "b=2"}));
  EXPECT_EQ(BlockEntries(*BuildEnvironmentBlock(
                EnvPolicy::Merge({{"path", "C:\\new"}, {"NEW", "n"}}), {"Path=C:\\old", "=C:=C:\\cwd", "noequals", "TEMP=t"})),
            (Entries{"=C:=C:\\cwd", "NEW=n", "Path=C:\\new", "TEMP=t"}));
  EXPECT_EQ(*BuildEnvironmentBlock(EnvPolicy::Clear(), {"A=1"}), std::u16string(1, u'\0'));
  EXPECT_FALSE(BuildEnvironmentBlock(EnvPolicy::Inherit(), {"A=1"}));
  // Replace keeps names that differ in case apart; the sort folds by the full lower-casing.
  EXPECT_EQ(BlockEntries(*BuildEnvironmentBlock(EnvPolicy::Replace({{"\xC3\x89T\xC3\x89", "e"}, {"\xC3\xA9ta", "a"}, {"Z", "z"}}), {})),
            (Entries{"Z=z", "\xC3\xA9ta=a", "\xC3\x89T\xC3\x89=e"}));
}

TEST(EnvironmentBlock, FullUnicodeLowercasing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC", "abc"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                  // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                                  // İ: i and a combining dot
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                   // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                   // ΣΟ: medial sigma
      {"\xD0\x96", "\xD0\xB6"},                                   // Ж
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                   // Deseret, beyond the BMP
      {"\xE2\x84\xAA", "k"},                                      // Kelvin sign
      {"\xFF" "A", "\xFF" "a"},                                   // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(FullLowercase(c.in), c.out) << c.in;
}

}  // namespace
