#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applib/logger/recording_logger.h"
#include "applib/os/platform/in_memory_windows.h"
#include "applib/os/win/argument_helper.h"
#include "applib/os/win/registry_helper.h"

namespace app::os::win {
namespace {

using platform::InMemoryWindows;
using platform::kHkeyCurrentUser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The C run time's reading of a command line (the rules of CommandLineToArgvW for arguments):
// 2n backslashes before a quote give n and the quote toggles quoting; 2n+1 give n and a literal quote;
// other backslashes are literal; blanks and tabs outside quotes separate arguments.
std::vector<std::string> parseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) return args;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t run = 0;
        while (i < n && line[i] == '\\') ++run, ++i;
        if (i < n && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}

TEST(QuoteArgumentTest, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", "abc"},
      {R"(a\\b)", R"(a\\b)"},
      {"a b", R"("a b")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(a b\)", R"("a b\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\My Apps\tool.exe)", R"("C:\My Apps\tool.exe")"},
      {R"(\ \)", R"("\ \\")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "a\rb"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(Win32ArgumentHelper::quoteArgument(arg), quoted) << arg;
}

TEST(QuoteArgumentTest, WindowsParsingGivesEveryHardArgumentBack) {
  const std::vector<std::string> hard = {
      "", " ", "  ", "\"", "\"\"", R"(\)", R"(\\)", R"(\")", R"(\\")", R"(\\\")", R"(a\)", R"(a b\)", R"(a b\\)",
      R"(a\"b)", R"(a\\"b c)", R"("quoted")", R"(" leading)", R"(trailing ")", R"(\ \)", R"(C:\My Apps\)",
      R"(\\server\share\dir name\)", "tab\there", "line\nfeed", "x\r", R"(say "hi" \"there\")",
      "caf\xc3\xa9 \xe2\x82\xac", "%1", "a&b|c<d>e^f", R"(---"\\"---)",
  };
  for (const auto& arg : hard) {
    EXPECT_THAT(parseWindowsCommandLine(Win32ArgumentHelper::quoteArgument(arg)), ElementsAre(arg)) << arg;
  }
  EXPECT_EQ(parseWindowsCommandLine(convertArgListToString(hard)), hard);
}

TEST(UnquoteArgumentTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("a b\\")", R"(a b\)"},
      {R"("\\server\share")", R"(\server\share)"},
      {R"("a\"b")", R"(a"b)"},
      {R"("open)", R"("open)"},
      {R"(open")", R"(open")"},
      {"plain", "plain"},
      {R"("")", ""},
      {"\"", "\""},
  };
  for (const auto& [quoted, arg] : cases) EXPECT_EQ(Win32ArgumentHelper::unquoteArgument(quoted), arg) << quoted;
}

TEST(ConvertArgListTest, JoinsWithOneSpace) {
  EXPECT_EQ(convertArgListToString({}), "");
  EXPECT_EQ(convertArgListToString({"a", "", "b c"}), R"(a "" "b c")");
}

TEST(Utf16BytesTest, StringValuesRoundTripThroughUtf16WithTheirNull) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      // text, UTF-16 code units without the null
      {"", 0}, {"Windows 11 Pro", 14}, {"Gr\xC3\xBC\xC3\x9F" "e", 5}, {"\xE2\x82\xAC 5", 3}, {"\xF0\x9F\x98\x80!", 3}};
  for (const auto& [text, units] : cases) {
    const auto bytes = platform::toUtf16Bytes(text);
    EXPECT_EQ(bytes.size(), 2 * (units + 1)) << text;
    EXPECT_EQ(bytes[bytes.size() - 1], 0) << text;
    EXPECT_EQ(bytes[bytes.size() - 2], 0) << text;
    EXPECT_EQ(platform::fromUtf16Bytes(bytes), text) << text;
  }
  // A surrogate pair is little-endian D83D DE00.
  EXPECT_EQ(platform::toUtf16Bytes("\xF0\x9F\x98\x80"), (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  // A high surrogate without its low half is not merged with the next unit.
  EXPECT_EQ(platform::fromUtf16Bytes({0x3D, 0xD8, 'A', 0, 0, 0}), "\xED\xA0\xBD" "A");
}

using logger::RecordingLogger;

class RegistryHelperTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryWindows> windows = std::make_shared<InMemoryWindows>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  Win32RegistryHelper helper{windows, log};
};

TEST_F(RegistryHelperTest, RegistrationWritesTheLayoutAndReadsBack) {
  EXPECT_TRUE(helper.registerProtocolHandler("velmora", R"(C:\My Apps\tool.exe)", {"handleUri"}));
  auto display = windows->value(kHkeyCurrentUser, R"(Software\Classes\velmora)", "");
  ASSERT_TRUE(display);
  EXPECT_EQ(display->type, platform::kRegSz);
  EXPECT_EQ(platform::fromUtf16Bytes(display->bytes), "\"URL: velmora Protocol\"");
  EXPECT_EQ(display->bytes.size(), 2u * (23 + 1));  // UTF-16 with the terminating null
  EXPECT_EQ(platform::fromUtf16Bytes(windows->value(kHkeyCurrentUser, R"(Software\Classes\velmora)", "URL Protocol")->bytes),
            "\"\"");
  const std::string command = R"("C:\My Apps\tool.exe" handleUri "%1")";
  EXPECT_EQ(platform::fromUtf16Bytes(
                windows->value(kHkeyCurrentUser, R"(Software\Classes\velmora\shell\open\command)", "")->bytes),
            command);
  EXPECT_EQ(helper.readProtocolHandler("velmora"), command);
  EXPECT_EQ(windows->openHandles(), 0u);
  for (uint32_t access : windows->accessLog()) EXPECT_TRUE(access == 0x20119 || access == 0x2011F) << access;
  EXPECT_THAT(log->messages(logger::Level::INFO), ElementsAre(HasSubstr("Registered protocol handler for velmora at ")));
}

TEST_F(RegistryHelperTest, EmptyArgumentsGiveApplicationAndQuotedPlaceholder) {
  helper.registerProtocolHandler("velmora", R"(C:\Apps\tool.exe)");
  EXPECT_EQ(helper.readProtocolHandler("velmora"), R"(C:\Apps\tool.exe "%1")");
}

TEST_F(RegistryHelperTest, UnregisteredSchemeReadsNothingWithOneWarning) {
  EXPECT_EQ(helper.readProtocolHandler("nope"), std::nullopt);
  EXPECT_THAT(log->messages(logger::Level::WARN),
              ElementsAre("Unable to read registry key HKEY_CURRENT_USER\\Software\\Classes\\nope\\shell\\open\\command "
                          "valueName '': The system cannot find the file specified."));
  EXPECT_EQ(windows->openHandles(), 0u);
}

TEST_F(RegistryHelperTest, UnwritableClassesKeyLogsThreeWarningsAndStillSucceeds) {
  windows->denyWrites(kHkeyCurrentUser, R"(Software\Classes)");
  EXPECT_TRUE(helper.registerProtocolHandler("velmora", "tool", {}));
  const auto warnings = log->messages(logger::Level::WARN);
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) EXPECT_THAT(w, HasSubstr("Access is denied."));
  EXPECT_THAT(warnings[1], HasSubstr("valueName 'URL Protocol'"));
}

TEST_F(RegistryHelperTest, NumberValuesReadAsDecimalText) {
  windows->putDword(kHkeyCurrentUser, "Software\\X", "n", 4460);
  EXPECT_EQ(helper.readRegValue(kHkeyCurrentUser, "software\\x", "N"), "4460");
}

}  // namespace
}  // namespace app::os::win
