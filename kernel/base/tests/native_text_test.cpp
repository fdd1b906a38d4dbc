#include "kernel/base/native_text.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <string>

namespace quill::util {
namespace {

// Names inside and outside the ANSI code page of a Western system, and a letter beyond U+FFFF.
const char* const kNames[] = {"plain", "Jörg", "Жук", "李明", "Jörg Жук 李", "emoji-\xF0\x9F\x98\x80"};

TEST(NativeText, APathMadeFromUtf8ComesBackAsTheSameText) {
  for (const char* name : kNames) {
    const std::string text = std::string("base/") + name + "/file.txt";
    const auto path = PathOfUtf8(text);
    EXPECT_EQ(Utf8OfPath(path.parent_path().parent_path()), "base") << name;
    EXPECT_EQ(Utf8OfPath(path.parent_path().filename()), name);
    EXPECT_EQ(GenericUtf8OfPath(path), text);
  }
}

TEST(NativeText, AFileNamedInUtf8IsFoundUnderThatName) {
  const auto root = std::filesystem::temp_directory_path() / ("native-text-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(root);
  for (const char* name : kNames) {
    const auto file = root / PathOfUtf8(name);
    std::ofstream(file) << name;
    bool listed = false;
    for (const auto& entry : std::filesystem::directory_iterator(root)) listed |= Utf8OfPath(entry.path().filename()) == name;
    EXPECT_TRUE(listed) << name;
  }
  std::filesystem::remove_all(root);
}

#ifndef _WIN32
TEST(NativeText, OnPosixAPathIsItsBytesEvenWhenTheyAreNotUtf8) {
  const std::string bytes = "latin1-\xE9\xFF/x";
  EXPECT_EQ(Utf8OfPath(PathOfUtf8(bytes)), bytes);
  EXPECT_EQ(PathOfUtf8(bytes).native(), bytes);
}
#endif

TEST(NativeText, EnvironmentVariablesKeepEveryLetter) {
  const std::string name = "QUILL_NATIVE_TEXT_TEST";
  for (const char* value : kNames) {
    SetEnvironmentValue(name, std::string("C:\\Users\\") + value);
    EXPECT_EQ(EnvironmentVariable(name), std::string("C:\\Users\\") + value);
    bool listed = false;
    for (const auto& entry : EnvironmentEntries()) listed |= entry == name + "=C:\\Users\\" + value;
    EXPECT_TRUE(listed) << value;
  }
  SetEnvironmentValue(name, std::nullopt);
  EXPECT_EQ(EnvironmentVariable(name), std::nullopt);
  // A long value takes the call's second round.
  const std::string longValue(5000, 'x');
  SetEnvironmentValue(name, longValue);
  EXPECT_EQ(EnvironmentVariable(name), longValue);
  SetEnvironmentValue(name, std::nullopt);
}

TEST(NativeText, TheCommandLineStartsWithTheProgram) {
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  const auto arguments = CommandLineArguments(static_cast<int>(raw.size()), raw.data());
  ASSERT_FALSE(arguments.empty());
#ifdef _WIN32
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::string stem = Utf8OfPath(std::filesystem::path(std::wstring(module, length)).stem());
  EXPECT_NE(arguments.front().find(stem), std::string::npos) << arguments.front();
#else
  EXPECT_EQ(arguments, argv);
#endif
}

#ifdef _WIN32
TEST(NativeText, WideTextRoundTrips) {
  for (const char* name : kNames) EXPECT_EQ(Utf8OfWide(WideOfUtf8(name)), name);
  EXPECT_EQ(WideOfUtf8("Жук"), L"\u0416\u0443\u043A");
}
#endif

}  // namespace
}  // namespace quill::util
