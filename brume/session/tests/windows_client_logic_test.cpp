// The portable halves of the Windows socket layer and console client: address layout, time limits,
// poll answers, peer ids, error kinds, console set-up and restore over a recording console, window
// sizes, control events, console input as UTF-8, and the environment block.

#include <gtest/gtest.h>

#include <map>

#include "brume/session/platform/windows_console.h"
#include "brume/session/platform/windows_socket_layout.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session {
namespace {

using namespace std::chrono_literals;

// Feeds fixed numbers and texts to the functions that convert between the session code and what
// Winsock and Windows expect, and compares the results with literal values. The socket cases are
// independent calls. The console cases pass a recording console to the set-up, hand the state it
// returns to the restore, and compare the order of the recorded calls. The input case keeps one
// translator throughout, so its reads must stay in sequence: half a character left by one read is
// finished by the next. The environment case parses a block and passes the pairs on to receive the
// session variables.
TEST(WinsockAddress, LayoutAndLength) {
  std::string path = "C:\\Users\\u\\AppData\\Local\\brume\\abcdefghijkl.sock";
  auto address = winsock::unix_socket_address(path);
  ASSERT_TRUE(address.ok());
  // 2 bytes of address family and 108 bytes of path.
  EXPECT_EQ(address->bytes.size(), 110u);
  // The family AF_UNIX is 1, stored low byte first.
  EXPECT_EQ(address->bytes[0], 1);
  EXPECT_EQ(address->bytes[1], 0);
  EXPECT_EQ(std::string(address->bytes.begin() + 2, address->bytes.begin() + 2 + long(path.size())), path);
  // The unused tail has to be zero, which also terminates the path.
  for (size_t i = 2 + path.size(); i < address->bytes.size(); ++i) ASSERT_EQ(address->bytes[i], 0) << i;
  // The length counts the family, the path and one NUL, not the whole structure: the 48 bytes of
  // this path give 51.
  EXPECT_EQ(address->length, int(path.size()) + 3);
}

TEST(WinsockAddress, PathLimitsAndText) {
  // 107 bytes and the NUL exactly fill the 108 of sun_path; one byte more is refused rather than
  // cut.
  EXPECT_TRUE(winsock::unix_socket_address(std::string(107, 'a')).ok());
  auto too_long = winsock::unix_socket_address(std::string(108, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(too_long.error().text, "the socket path " + std::string(108, 'a') + " has 108 bytes, too many for sun_path");
  // The byte FF occurs in no UTF-8 text, so the path is refused before its length matters.
  auto invalid = winsock::unix_socket_address("C:\\a\xff.sock");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text, "the socket path is no UTF-8");
}

TEST(WinsockLimits, MillisecondsTable) {
  EXPECT_EQ(winsock::poll_timeout_ms(0ns), 0);
  EXPECT_EQ(winsock::poll_timeout_ms(100ms), 100);
  // Fractions are dropped: 1.999999 ms becomes 1.
  EXPECT_EQ(winsock::poll_timeout_ms(1999999ns), 1);
  // 3,000,000 s is 3,000,000,000 ms, more than an int holds. It stops at the largest int, since a
  // wrapped negative value would make the poll wait without limit.
  EXPECT_EQ(winsock::poll_timeout_ms(3000000s), 2147483647);
  // A deadline already past polls once without waiting.
  EXPECT_EQ(winsock::poll_timeout_ms(-5ms), 0);
  // Zero means "no limit" to a Winsock socket option, so only a missing limit may become 0.
  EXPECT_EQ(winsock::socket_timeout_ms(std::nullopt), 0u);
  EXPECT_EQ(winsock::socket_timeout_ms(1s), 1000u);
  // Dropping the fraction would give 0 and so an endless wait; short and zero limits are raised to
  // 1 ms.
  EXPECT_EQ(winsock::socket_timeout_ms(500us), 1u);
  EXPECT_EQ(winsock::socket_timeout_ms(0ns), 1u);
  // 200 years are about 6.3 million million ms, so the value stops at the largest 32-bit number.
  EXPECT_EQ(winsock::socket_timeout_ms(std::chrono::hours(24 * 365 * 200)), 4294967295u);
}

TEST(WinsockPoll, AnswersTable) {
  struct Case {
    int result;
    uint16_t revents;
    std::optional<winsock::PollAnswer> answer;
    std::string error;
  };
  // Bit 0x0100 means ready even when 0x0002 is set beside it. Without it, 0x0001 and 0x0006 are
  // failures, while 0x0010 alone leaves the listener merely not ready. The error text pads the
  // events to four hex digits.
  for (const auto& c : std::vector<Case>{{0, 0, winsock::PollAnswer::NotReady, ""},
                                         {1, 0x0100, winsock::PollAnswer::Ready, ""},
                                         {1, 0x0102, winsock::PollAnswer::Ready, ""},
                                         {1, 0x0001, std::nullopt, "the listener failed: the poll events 0x0001"},
                                         {1, 0x0006, std::nullopt, "the listener failed: the poll events 0x0006"},
                                         {1, 0x0010, winsock::PollAnswer::NotReady, ""}}) {
    auto answer = winsock::poll_answer(c.result, c.revents);
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << c.revents;
      EXPECT_EQ(answer.value(), *c.answer) << c.revents;
    } else {
      ASSERT_FALSE(answer.ok()) << c.revents;
      EXPECT_EQ(answer.error().kind, IoKind::Other);
      EXPECT_EQ(answer.error().text, c.error);
    }
  }
}

TEST(WinsockPeer, PidValues) {
  // Process id 0 counts as no answer, not as a peer.
  auto none = winsock::peer_pid_value(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "Winsock names no peer of the socket");
  EXPECT_EQ(winsock::peer_pid_value(4242).value(), 4242);
  EXPECT_EQ(winsock::peer_pid_value(2147483647u).value(), 2147483647);
  // One above the largest signed 32-bit number: it is refused, because a conversion would turn it
  // into a negative id.
  auto wide = winsock::peer_pid_value(2147483648u);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().kind, IoKind::Other);
}

TEST(WindowsErrors, KindsTheProbesTest) {
  // Windows tells a missing file (2) from a missing folder (3); both become NotFound.
  EXPECT_EQ(winsock::windows_error_kind(2), IoKind::NotFound);
  EXPECT_EQ(winsock::windows_error_kind(3), IoKind::NotFound);
  EXPECT_EQ(winsock::windows_error_kind(10061), IoKind::ConnectionRefused);
  EXPECT_EQ(winsock::windows_error_kind(10060), IoKind::TimedOut);
  EXPECT_EQ(winsock::windows_error_kind(10035), IoKind::WouldBlock);
  EXPECT_EQ(winsock::windows_error_kind(5), IoKind::PermissionDenied);
  // A reset connection has no kind of its own.
  EXPECT_EQ(winsock::windows_error_kind(10054), IoKind::Other);
  // System messages end in a line break, which is removed before the code is appended; an empty
  // message gets a text of its own.
  auto error = winsock::windows_error(10061, "No connection could be made.\r\n");
  EXPECT_EQ(error.text, "No connection could be made. (os error 10061)");
  EXPECT_EQ(winsock::windows_error(1, "").text, "unknown error (os error 1)");
}

TEST(WindowsProcessPin, CreationTimeAgainstTheSession) {
  // The Unix epoch as a FILETIME, which counts steps of 100 ns from 1601; 10000 steps make one
  // millisecond.
  constexpr uint64_t kEpoch = 116444736000000000ULL;
  EXPECT_EQ(winsock::filetime_to_unix_ms(kEpoch), 0u);
  EXPECT_EQ(winsock::filetime_to_unix_ms(kEpoch + 17000000000000000ULL), 1700000000000u);
  // A time before 1970 gives 0, where an unsigned subtraction would wrap to a huge value.
  EXPECT_EQ(winsock::filetime_to_unix_ms(5), 0u);
  uint64_t created_at_ms = 1700000000000;
  uint64_t at = kEpoch + created_at_ms * 10000;
  EXPECT_TRUE(winsock::created_no_later(at, created_at_ms));
  // 5000 ms earlier than the session.
  EXPECT_TRUE(winsock::created_no_later(at - 10000 * 5000, created_at_ms));
  EXPECT_TRUE(winsock::created_no_later(at + 9999, created_at_ms));  // within the same millisecond
  // 10000 steps later is the next millisecond, so the process is younger than the session and
  // cannot be its own.
  EXPECT_FALSE(winsock::created_no_later(at + 10000, created_at_ms));
}

// A console that records every call and fails the call numbered `fail_at` (0: none).
class RecordingConsole : public windows_console::Console {
 public:
  // An empty mode stands for a stream that is no console, such as a redirected file.
  std::optional<uint32_t> input_mode, output_mode;
  uint32_t input_page = 437, output_page = 850;
  int fail_at = 0;
  std::vector<std::string> calls;

  // Reads are not recorded, so they do not shift the numbering that `fail_at` uses.
  std::optional<uint32_t> mode(windows_console::Stream s) override {
    return s == windows_console::Stream::Input ? input_mode : output_mode;
  }
  bool set_mode(windows_console::Stream s, uint32_t mode) override {
    return record((s == windows_console::Stream::Input ? "in mode " : "out mode ") + std::to_string(mode));
  }
  uint32_t code_page(windows_console::Stream s) override {
    return s == windows_console::Stream::Input ? input_page : output_page;
  }
  bool set_code_page(windows_console::Stream s, uint32_t page) override {
    return record((s == windows_console::Stream::Input ? "in page " : "out page ") + std::to_string(page));
  }
  std::string last_error() override { return "The handle is invalid. (os error 6)"; }

 private:
  // The call is stored before the comparison, so numbering starts at 1 and a failed call is in the
  // list too. Only that one call fails; those after it succeed, which lets a restore run to its
  // end.
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return int(calls.size()) != fail_at;
  }
};

using Calls = std::vector<std::string>;

TEST(WindowsConsole, SetUpAndRestoreOfEachConsoleShape) {
  struct Case {
    const char* name;
    std::optional<uint32_t> in, out;
    Calls setup, restore;
  };
  // Set-up writes 512 for the input mode and 13 for the output mode, whether output started at 3
  // or 7, and 65001, the UTF-8 code page. Restore writes back what was read: 0x1F7 is 503. A
  // redirected stream skips its mode, but both code pages are still set while the other stream is
  // a console; with no console at all nothing is called.
  for (const auto& c : std::vector<Case>{
           {"both", 0x1F7, 0x3, {"in mode 512", "out mode 13", "in page 65001", "out page 65001"},
            {"in mode 503", "out mode 3", "in page 437", "out page 850"}},
           {"output to a file", 0x1F7, std::nullopt, {"in mode 512", "in page 65001", "out page 65001"},
            {"in mode 503", "in page 437", "out page 850"}},
           {"input from a file", std::nullopt, 0x7, {"out mode 13", "in page 65001", "out page 65001"},
            {"out mode 7", "in page 437", "out page 850"}},
           {"no console", std::nullopt, std::nullopt, {}, {}}}) {
    RecordingConsole console;
    console.input_mode = c.in;
    console.output_mode = c.out;
    auto state = windows_console::set_up_console(console);
    ASSERT_TRUE(state.ok()) << c.name;
    EXPECT_EQ(console.calls, c.setup) << c.name;
    // Leaves only the calls of the restore for the next comparison.
    console.calls.clear();
    windows_console::restore_console_modes(console, state.value());
    EXPECT_EQ(console.calls, c.restore) << c.name;
  }
}

TEST(WindowsConsole, AFailedSetUpRestoresAndNamesTheError) {
  // Set-up on a full console makes four calls, and each of them fails once.
  for (int fail_at = 1; fail_at <= 4; ++fail_at) {
    RecordingConsole console;
    console.input_mode = 0x1F7;
    console.output_mode = 0x3;
    console.fail_at = fail_at;
    auto state = windows_console::set_up_console(console);
    ASSERT_FALSE(state.ok()) << fail_at;
    EXPECT_EQ(state.error().message, "cannot set up the terminal: The handle is invalid. (os error 6)");
    EXPECT_EQ(state.error().code, "terminal");
    EXPECT_EQ(state.error().error_class, 0);
    // The first `fail_at` calls are the set-up up to and including the failed one. With 2 these
    // are "in mode 512" and "out mode 13", and the four calls after them are the restore, which
    // covers even settings not yet changed.
    Calls restore(console.calls.begin() + fail_at, console.calls.end());
    EXPECT_EQ(restore, (Calls{"in mode 503", "out mode 3", "in page 437", "out page 850"})) << fail_at;
  }
}

TEST(WindowsConsole, ControlEventsThatDetach) {
  // Ctrl+C (0) must not detach; Ctrl+Break (1), closing the window (2), logging off (5) and
  // shutting down (6) do.
  std::map<uint32_t, bool> table{{0, false}, {1, true}, {2, true}, {3, false}, {4, false}, {5, true}, {6, true}, {7, false}};
  for (auto [type, detaches] : table) EXPECT_EQ(windows_console::control_type_detaches(type), detaches) << type;
}

TEST(WindowsConsole, WindowSizeFromTheVisibleRectangle) {
  // Both edges belong to the window: 119 - 0 + 1 = 120 columns and 129 - 100 + 1 = 30 rows,
  // wherever it is scrolled to.
  EXPECT_EQ(windows_console::window_size_from_rect(true, 0, 100, 119, 129), (WindowSize{120, 30}));
  EXPECT_EQ(windows_console::window_size_from_rect(true, 5, 0, 5, 0), (WindowSize{1, 1}));
  // When the query failed the rectangle is ignored and 80 by 24 is used.
  EXPECT_EQ(windows_console::window_size_from_rect(false, 0, 0, 119, 29), (WindowSize{80, 24}));
  EXPECT_EQ(windows_console::window_size_from_rect(true, 0, 0, -1, 29), (WindowSize{80, 24}));  // width 0
  EXPECT_EQ(windows_console::window_size_from_rect(true, 0, 10, 119, 9), (WindowSize{80, 24}));  // height 0
  // 80001 columns do not fit 16 bits; the default replaces them instead of a truncated width. The
  // next case, 65535, is the largest that fits.
  EXPECT_EQ(windows_console::window_size_from_rect(true, -40000, 0, 40000, 29), (WindowSize{80, 24}));
  EXPECT_EQ(windows_console::window_size_from_rect(true, 0, 0, 65534, 0), (WindowSize{65535, 1}));
}

TEST(WindowsConsole, InputReadsAsUtf8) {
  windows_console::InputTranslator input;
  EXPECT_EQ(input.take(u"ab\x03", 3), "ab\x03");
  // A pair cut between two reads is joined.
  const char16_t first[] = {u'x', 0xD83D};
  // The high half D83D is held back until its partner arrives.
  EXPECT_EQ(input.take(first, 2), "x");
  const char16_t second[] = {0xDE00, u'y'};
  // D83D and DE00 join to U+1F600, four bytes in UTF-8.
  EXPECT_EQ(input.take(second, 2), "\xF0\x9F\x98\x80y");
  // A read of only the high half sends nothing yet.
  const char16_t high[] = {0xD83D};
  EXPECT_EQ(input.take(high, 1), "");
  const char16_t low[] = {0xDE00};
  EXPECT_EQ(input.take(low, 1), "\xF0\x9F\x98\x80");
  // Halves without partners become U+FFFD.
  const char16_t lone[] = {0xDE00, u'z', 0xD800, u'q'};
  // A lone low half is replaced at once, a high half as soon as a unit that cannot complete it
  // follows.
  EXPECT_EQ(input.take(lone, 4), "\xEF\xBF\xBDz\xEF\xBF\xBDq");
  EXPECT_EQ(input.take(high, 1), "");
  // The half held from the previous read is replaced ahead of the new text, so nothing is lost or
  // reordered.
  EXPECT_EQ(input.take(u"k", 1), "\xEF\xBF\xBDk");
}

TEST(WindowsEnvironment, BlockEntriesAndSessionVariables) {
  using windows_text::Wide;
  // The length is given because the block holds NULs, at which a plain literal would end.
  Wide block(u"=C:=C:\\work\0Path=C:\\bin;D:\\x\0odd\0Brume_Session_Id=old\0EMPTY=\0brume_session_dir=D\0\0", 82);
  auto pairs = windows_text::parse_environment_block(block.data());
  // Six entries give five pairs: `odd` has no equals sign and is dropped.
  ASSERT_EQ(pairs.size(), 5u);
  // The leading equals sign belongs to the name, so the split is at the next one.
  EXPECT_EQ(pairs[0], (std::pair<Wide, Wide>{u"=C:", u"C:\\work"}));
  EXPECT_EQ(pairs[1], (std::pair<Wide, Wide>{u"Path", u"C:\\bin;D:\\x"}));
  EXPECT_EQ(pairs[3], (std::pair<Wide, Wide>{u"EMPTY", u""}));
  EXPECT_TRUE(windows_text::parse_environment_block(u"").empty());
  auto env = windows_text::with_session_variables(pairs, u"abcdefghijkl", u"C:\\s");
  // Both old session variables go, whatever their case, and the two new ones are appended: 5 - 2 +
  // 2 = 5.
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[0].first, u"=C:");
  EXPECT_EQ(env[1].first, u"Path");
  EXPECT_EQ(env[2].first, u"EMPTY");
  EXPECT_EQ(env[3], (std::pair<Wide, Wide>{u"BRUME_SESSION_ID", u"abcdefghijkl"}));
  EXPECT_EQ(env[4], (std::pair<Wide, Wide>{u"BRUME_SESSION_DIR", u"C:\\s"}));
}

}  // namespace
}  // namespace brume::session
