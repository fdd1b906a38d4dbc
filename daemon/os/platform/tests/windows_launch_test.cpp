// Command lines and environment blocks of the de-elevated start, byte for byte.

#include "daemon/os/platform/windows_launch.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

namespace app::daemon::os::platform {
namespace {

TEST(WindowsCommandLine, ArgumentsAreQuotedTheWayWindowsProgramsSplitThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"C:\\dir", "C:\\dir"},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a\\b c", "\"a\\b c\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(WindowsLaunchFuncs::quoteArg(arg), quoted) << arg;
  EXPECT_EQ(WindowsLaunchFuncs::buildCommandLine({"C:\\Program Files\\velmorad.exe", "run"}),
            "\"C:\\Program Files\\velmorad.exe\" run");
}

TEST(WindowsEnvironment, CompatLayerIsDroppedInAnyCaseAndTheRestSortedWithoutCase) {
  const auto environment = WindowsLaunchFuncs::deElevatedEnvironment(
      {{"b", "2"}, {"Path", "C:\\bin"}, {"__Compat_Layer", "RunAsInvoker"}, {"A", "1"}, {"_X", "3"}});
  EXPECT_EQ(environment.droppedCompatLayer, "RunAsInvoker");
  // Folding to lower case puts "_" (0x5f) after the letters' upper-case forms but before their lower ones.
  const std::vector<std::pair<std::string, std::string>> expected = {{"_X", "3"}, {"A", "1"}, {"b", "2"}, {"Path", "C:\\bin"}};
  EXPECT_EQ(environment.entries, expected);
  EXPECT_FALSE(WindowsLaunchFuncs::deElevatedEnvironment({{"A", "1"}}).droppedCompatLayer);
}

TEST(WindowsEnvironment, TheBlockIsUtf16LeEntriesEachEndedByNulAndOneMoreNul) {
  const std::string block = WindowsLaunchFuncs::buildEnvironmentBlock({{"b", "é"}, {"A", "1"}});
  const std::string expected("A\0=\0001\0\0\0b\0=\0\xe9\0\0\0\0\0", 18);
  EXPECT_EQ(block, expected);
  EXPECT_EQ(WindowsLaunchFuncs::utf16le("\xf0\x9f\x98\x80"), std::string("\x3d\xd8\x00\xde", 4));  // a surrogate pair
  EXPECT_THROW(WindowsLaunchFuncs::utf16le("\xff"), std::exception);
  // A value read in the ANSI code page ("ö" as one byte) is refused under its own entry's name.
  try {
    WindowsLaunchFuncs::buildEnvironmentBlock({{"A", "1"}, {"TEMP", "C:\\users\\J\xf6rg\\Temp"}});
    ADD_FAILURE() << "accepted";
  } catch (const quill::util::IllegalArgumentException& refusal) {
    EXPECT_EQ(std::string(refusal.what()), "Not UTF-8 text: TEMP=C:\\users\\J\xf6rg\\Temp");
  }
}

}  // namespace
}  // namespace app::daemon::os::platform
