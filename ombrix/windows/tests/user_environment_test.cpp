// The user's environment on Windows: registry values as text over an in-memory key, the machine and
// user keys merged, the PowerShell command and where PowerShell is looked for.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ombrix/windows/user_environment.h"
#include "ombrix/windows/wide_text.h"

namespace {

using namespace ombrix::windows;

RegistryValue Value(const std::string& name, std::uint32_t type, const std::u16string& data) {
  return RegistryValue{Utf16Of(name), type, data};
}

Expander Expanding() {
  return [](const std::u16string& text) -> std::variant<std::u16string, WindowsFailure> {
    if (text == u"%FAIL%") return WindowsFailure::System(1008);
    std::u16string out = text;
    auto at = out.find(u"%SystemRoot%");
    if (at != std::u16string::npos) out.replace(at, 12, u"C:\\Windows");
    return out + std::u16string(1, u'\0');
  };
}

TEST(RegistryEnvironment, ValuesAsText) {
  auto entries = EntriesOfValues(
      {
          Value("Plain", kRegSz, std::u16string(u"text\0\0", 6)),
          Value("Expand", kRegExpandSz, std::u16string(u"%SystemRoot%\\x\0", 15)),
          Value("Multi", kRegMultiSz, std::u16string(u"a\0b\0\0", 5)),
          Value("Lone", kRegSz, std::u16string(1, u'\xDC00')),
          Value("Future", 12, u"ignored"),
          RegistryValue{std::u16string(1, u'\xD800'), kRegSz, u"bad name"},
      },
      Expanding());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(entries));
  EXPECT_EQ(std::get<std::vector<std::string>>(entries),
            (std::vector<std::string>{"Plain=text", "Expand=C:\\Windows\\x", "Multi=a\nb", "Lone=\xEF\xBF\xBD"}));

  struct Refusal {
    std::uint32_t type;
    std::u16string data;
    std::int32_t hresult;
  } refusals[] = {{4, u"\x0001\x0000", HresultFromWin32(222)},  // REG_DWORD
                  {3, u"", HresultFromWin32(222)},              // REG_BINARY
                  {0, u"", HresultFromWin32(222)},              // REG_NONE
                  {11, u"", HresultFromWin32(222)},             // REG_QWORD
                  {kRegExpandSz, u"%FAIL%", HresultFromWin32(1008)}};
  for (const auto& r : refusals) {
    auto failed = EntriesOfValues({Value("ok", kRegSz, u"1"), Value("x", r.type, r.data)}, Expanding());
    ASSERT_TRUE(std::holds_alternative<WindowsFailure>(failed)) << r.type;
    EXPECT_EQ(std::get<WindowsFailure>(failed).hresult, r.hresult);
  }
}

std::set<std::string> Merged(const std::vector<std::string>& machine, const std::vector<std::string>& user) {
  auto entries = MergeRegistryEntries(machine, user);
  return {entries.begin(), entries.end()};
}

TEST(RegistryEnvironment, UserPathsGoFirstOtherUserValuesReplace) {
  using Set = std::set<std::string>;
  EXPECT_EQ(Merged({"Path=C:\\A", "windir=C:\\Windows"}, {"PATH=C:\\B"}), (Set{"Path=C:\\B;C:\\A", "windir=C:\\Windows"}));
  EXPECT_EQ(Merged({"PATHEXT=.COM"}, {"PathExt=.PY"}), (Set{"PATHEXT=.PY;.COM"}));
  EXPECT_EQ(Merged({}, {"PATH=C:\\B", "PATHEXT=.PY"}), (Set{"PATH=C:\\B", "PATHEXT=.PY"}));
  EXPECT_EQ(Merged({"TEMP=C:\\m"}, {"Temp=C:\\u"}), (Set{"Temp=C:\\u"}));
  // Within one key the first of two spellings wins (the lists are taken from their ends).
  EXPECT_EQ(Merged({"X=first", "x=second"}, {}), (Set{"X=first"}));
}

TEST(PowerShell, CommandTextQuotesEachSingleQuote) {
  EXPECT_EQ(PowerShellEnvCommand("C:\\it's\\agent.exe", "b0und"),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; & 'C:\\it''s\\agent.exe' print-env --print0 --header 'b0und'");
  // U+2018 to U+201B count as single quotes for PowerShell: C:\Users\O’Neil.
  for (const std::string quote : {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"}) {
    auto text = PowerShellEnvCommand("C:\\Users\\O" + quote + "Neil\\a.exe", "b");
    EXPECT_NE(text.find("'C:\\Users\\O" + quote + quote + "Neil\\a.exe'"), std::string::npos) << text;
  }
  EXPECT_NE(PowerShellEnvCommand("C:\\x\xE2\x80\x9C.exe", "b").find("x\xE2\x80\x9C.exe'"), std::string::npos);
}

TEST(PowerShell, LaunchArgumentsAndBoundary) {
  EXPECT_EQ(PowerShellArguments("cmd"), (std::vector<std::string>{"-NoLogo", "-NonInteractive", "-Command", "cmd"}));
  std::uint32_t next = 0, alphabet = 0;
  auto boundary = NewBoundary([&](std::uint32_t n) {
    alphabet = n;
    return next++;
  });
  EXPECT_EQ(alphabet, 36u);
  EXPECT_EQ(boundary.size(), 59u);
  EXPECT_EQ(boundary.substr(0, 38), "0123456789abcdefghijklmnopqrstuvwxyz01");
}

TEST(PowerShell, LookupOrderAndLoginShell) {
  std::vector<std::string> searched;
  std::set<std::string> in_path, existing;
  PowerShellLookup lookup{
      [&](const std::string& name) -> std::optional<std::string> {
        searched.push_back(name);
        if (in_path.contains(name)) return "C:\\ps\\" + name;
        return std::nullopt;
      },
      [&](const std::string& path) { return existing.contains(path); },
      std::nullopt};
  EXPECT_EQ(LoginShellOf(lookup), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(searched, (std::vector<std::string>{"pwsh.exe", "powershell.exe"}));
  existing.insert("D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  lookup.system_root = "D:\\Win";
  EXPECT_EQ(FindPowerShell(lookup), "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  in_path.insert("powershell.exe");
  EXPECT_EQ(FindPowerShell(lookup), "C:\\ps\\powershell.exe");
  in_path.insert("pwsh.exe");
  EXPECT_EQ(LoginShellOf(lookup), "C:\\ps\\pwsh.exe");
}

}  // namespace
