#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "brume/session/library_loader.h"
#include "brume/session/screen.h"

namespace brume::session {
namespace {

// The program's folder holds the screen library; the stand-ins are built under the tests' folder.
std::string bin_dir() {
  const char* bin = std::getenv("BRUME_SESSION_BIN");
  std::string path = bin ? bin : "./brume-session";
  return path.substr(0, path.rfind('/'));
}
std::string fake(const std::string& name) {
  return std::filesystem::path(bin_dir() + "/../tests/brume-session-fakes/lib" + name + ".so").lexically_normal().string();
}
std::string real_library() { return bin_dir() + "/libghostty-vt.so"; }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
const std::string kPrefix = "\x1b[H\x1b[2J\x1b[3J";

TEST(ScreenLoader, MissingEntryPointsAreRefused) {
  for (const char* symbol : {"ghostty_type_json", "ghostty_formatter_free"}) {
    std::string path = fake(std::string("fake_screen_without_") + symbol);
    auto library = load_screen_library_at(path);
    ASSERT_FALSE(library.ok()) << symbol;
    EXPECT_EQ(library.error().text.rfind(path + " has no symbol " + symbol + ": ", 0), 0u) << library.error().text;
  }
  auto missing = load_screen_library_at("/no/such/libghostty-vt.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text.rfind("cannot load libghostty-vt from /no/such/libghostty-vt.so: ", 0), 0u);
}

TEST(ScreenLoader, VariableRules) {
  setenv("BRUME_LIBGHOSTTY_VT", "", 1);
  auto empty = load_screen_library();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "cannot resolve BRUME_LIBGHOSTTY_VT=: cannot make an empty path absolute");
  setenv("BRUME_LIBGHOSTTY_VT", real_library().c_str(), 1);
  EXPECT_TRUE(load_screen_library().ok());
  unsetenv("BRUME_LIBGHOSTTY_VT");
}

TEST(ScreenLoader, TerminalCreationFailureNamesTheResult) {
  auto library = load_screen_library_at(fake("fake_screen_new_fails"));
  ASSERT_TRUE(library.ok()) << library.error().text;
  auto screen = Screen::create(library.value(), 80, 24);
  ASSERT_FALSE(screen.ok());
  EXPECT_EQ(screen.error().text, "ghostty_terminal_new of " + fake("fake_screen_new_fails") + " answered -1");
}

TEST(Screen, FailingFormatterGivesThePrefixAlone) {
  for (const char* name : {"fake_screen_formatter_fails", "fake_screen"}) {
    auto library = load_screen_library_at(fake(name));
    ASSERT_TRUE(library.ok()) << library.error().text;
    auto screen = Screen::create(library.value(), 80, 24);
    ASSERT_TRUE(screen.ok());
    EXPECT_EQ(text_of((*screen)->snapshot()), kPrefix) << name;
    EXPECT_FALSE((*screen)->resize(100, 30));
  }
}

struct RealScreen : ::testing::Test {
  std::unique_ptr<Screen> screen;
  void SetUp() override {
    auto library = load_screen_library_at(real_library());
    ASSERT_TRUE(library.ok()) << library.error().text;
    screen = std::move(Screen::create(library.value(), 20, 5).value());
  }
  void feed(const std::string& text) { screen->feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  std::string rendered() {
    std::string all = text_of(screen->snapshot());
    EXPECT_EQ(all.substr(0, kPrefix.size()), kPrefix);
    return all.substr(kPrefix.size());
  }
};

TEST_F(RealScreen, RendersTextAttributesColoursAndCursor) {
  feed("plain\r\n\x1b[1;31mred\x1b[0m \x1b[48;5;200mbg\x1b[0m\x1b[3;4H");
  std::string text = rendered();
  EXPECT_NE(text.find("\x1b[1;1H\x1b[0mplain"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[2;1H\x1b[0;1;31mred\x1b[0m \x1b[0;48;5;200mbg"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[3;4H\x1b[?25h"), std::string::npos) << text;
}

TEST_F(RealScreen, SplitSequencesAndAlternateScreen) {
  feed("\x1b[3");
  feed("2mgreen\x1b[0m");
  EXPECT_NE(rendered().find("\x1b[0;32mgreen"), std::string::npos);
  feed("\x1b[?1049h\x1b[Halt\x1b[?25l");
  std::string alt = rendered();
  EXPECT_EQ(alt.rfind("\x1b[?1049h", 0), 0u) << alt;
  EXPECT_NE(alt.find("alt"), std::string::npos);
  EXPECT_EQ(alt.find("green"), std::string::npos);
  EXPECT_NE(alt.find("\x1b[?25l"), std::string::npos);
  feed("\x1b[?1049l");
  EXPECT_NE(rendered().find("green"), std::string::npos);
}

TEST_F(RealScreen, DeviceReportsGoNowhereAndResizeKeepsText) {
  feed("\x1b[6n\x1b[cabc");
  EXPECT_TRUE(screen->resize(10, 3));
  EXPECT_NE(rendered().find("abc"), std::string::npos);
}

TEST(ConPtyLoader, FunctionsInOrderAndOneOutcomePerProcess) {
  setenv("BRUME_CONPTY_DLL", fake("fake_conpty_without_resize").c_str(), 1);
  auto lacking = load_conpty("conpty.dll");
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error().text.rfind(fake("fake_conpty_without_resize") + " has no function of the pseudo console: ", 0), 0u);
  EXPECT_NE(lacking.error().text.find("ResizePseudoConsole"), std::string::npos);
  auto first = conpty_library("conpty.dll");
  setenv("BRUME_CONPTY_DLL", fake("fake_conpty").c_str(), 1);
  EXPECT_TRUE(load_conpty("conpty.dll").ok());
  auto second = conpty_library("conpty.dll");
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, first.error().text);
  EXPECT_EQ(second.error().kind, IoKind::NotFound);
  setenv("BRUME_CONPTY_DLL", "", 1);
  auto beside = load_conpty("no-such-conpty.so");
  ASSERT_FALSE(beside.ok());
  EXPECT_NE(beside.error().text.find("cannot load the bundled ConPTY "), std::string::npos);
  unsetenv("BRUME_CONPTY_DLL");
}

}  // namespace
}  // namespace brume::session
