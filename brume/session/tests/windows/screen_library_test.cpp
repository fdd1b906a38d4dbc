// ghostty-vt.dll, built beside brume-session.exe, loaded at run time as the supervisor loads it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brume/session/platform/windows_text.h"
#include "brume/session/screen.h"

namespace brume::session {
namespace {

namespace text = windows_text;

// <build>/bin/ghostty-vt.dll, the tests being in <build>/tests.
std::string built_library() {
  // 32768 units is the longest path Windows hands out, so a deep build folder is not cut short.
  std::vector<wchar_t> module(32768);
  DWORD length = GetModuleFileNameW(nullptr, module.data(), DWORD(module.size()));
  // The returned length excludes the terminator, so only that many units are converted and the
  // zeros behind them stay out.
  std::string own = text::wtf8(text::Wide(module.begin(), module.begin() + length));
  std::string folder = own.substr(0, own.rfind('\\'));
  // Two cuts at the last backslash: `<build>\tests\x.exe` gives `<build>\tests`, then `<build>`.
  return folder.substr(0, folder.rfind('\\')) + "\\bin\\ghostty-vt.dll";
}

// Takes a snapshot and strips the fixed prefix, so the tests search only what was drawn. A wrong
// prefix fails the test but does not stop it.
std::string rendered(Screen& screen) {
  Bytes all = screen.snapshot();
  std::string text(all.begin(), all.end());
  const std::string prefix(reinterpret_cast<const char*>(kSnapshotPrefix), sizeof kSnapshotPrefix);
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  return text.substr(prefix.size());
}

class ScreenVariable : public ::testing::Test {
 protected:
  // The variable belongs to the whole process; without the removal a later test would load this
  // test's library.
  void TearDown() override { SetEnvironmentVariableW(L"BRUME_LIBGHOSTTY_VT", nullptr); }
  void set(const std::string& value) {
    auto wide = text::widen(value);
    SetEnvironmentVariableW(L"BRUME_LIBGHOSTTY_VT", std::wstring(wide.begin(), wide.end()).c_str());
  }
};

TEST_F(ScreenVariable, BuiltLibraryKeepsTheScreen) {
  set(built_library());
  auto library = load_screen_library();
  ASSERT_TRUE(library.ok()) << library.error().text;
  auto screen = Screen::create(library.value(), 20, 5);
  ASSERT_TRUE(screen.ok()) << screen.error().text;
  const std::string output = "plain\r\n\x1b[1;31mred\x1b[0m\x1b[3;4H";
  (*screen)->feed(reinterpret_cast<const uint8_t*>(output.data()), output.size());
  std::string shown = rendered(**screen);
  EXPECT_NE(shown.find("\x1b[1;1H\x1b[0mplain"), std::string::npos) << shown;
  // The snapshot places each of these rows by absolute position and resets before it sets
  // attributes, so bold red reads as `0;1;31` here.
  EXPECT_NE(shown.find("\x1b[2;1H\x1b[0;1;31mred\x1b[0m"), std::string::npos) << shown;
  // The cursor move at the end of the output has to survive into the snapshot.
  EXPECT_NE(shown.find("\x1b[3;4H"), std::string::npos) << shown;
  EXPECT_TRUE((*screen)->resize(10, 3));
  // `plain` takes 5 of the 10 columns left, so shrinking must not lose it.
  EXPECT_NE(rendered(**screen).find("plain"), std::string::npos);
}

TEST_F(ScreenVariable, MissingLibraryNamesItsPath) {
  const std::string missing = built_library() + ".missing";
  set(missing);
  auto library = load_screen_library();
  ASSERT_FALSE(library.ok());
  // `rfind` at position 0 is a starts-with test; the system's own reason follows and is not
  // compared.
  EXPECT_EQ(library.error().text.rfind("cannot load libghostty-vt from " + missing + ": ", 0), 0u)
      << library.error().text;
}

TEST(ScreenLibraryFile, LibraryWithoutTheEntryPointsIsRefused) {
  // A system library stands in for a wrong file: it loads, but has none of the ten names.
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  const std::string path = text::wtf8(text::Wide(folder, folder + length)) + "\\version.dll";
  auto library = load_screen_library_at(path);
  ASSERT_FALSE(library.ok());
  EXPECT_EQ(library.error().text.rfind(path + " has no symbol ghostty_build_info: ", 0), 0u) << library.error().text;
}

}  // namespace
}  // namespace brume::session
