// The portable rules of the Windows session directory: paths, the default under LOCALAPPDATA, the
// socket path limit, the owner-only access list's layout, the link rule and the listing filter.

#include <gtest/gtest.h>

#include "brume/session/platform/windows_session_paths.h"

namespace brume::session {
namespace {

using namespace windows_dir;

// Checks the string and number rules behind the session directory with fixed inputs, so no real
// directory or access list is needed. Paths are byte strings in UTF-8, and the limits count bytes,
// not characters. The cases go from joining and splitting paths, through roots and ancestors, to
// the default directory and the socket path limit that it has to meet. The rest covers the access
// list, the test for links and the filter that turns file names into session ids.
TEST(WindowsSessionDir, FileNamesJoinWithOneBackslash) {
  EXPECT_EQ(session_socket_path("C:\\d", "abcdefgh2345"), "C:\\d\\abcdefgh2345.sock");
  // A backslash already at the end is not doubled.
  EXPECT_EQ(session_lock_path("C:\\d\\", "abcdefgh2345"), "C:\\d\\abcdefgh2345.lock");
  EXPECT_EQ(session_bind_path("C:\\", "abcdefgh2345"), "C:\\abcdefgh2345.bind");
}

TEST(WindowsSessionDir, TheFolderOfAPathKeepsADriveRoot) {
  struct Case {
    const char* path;
    std::optional<std::string> folder;
  };
  // A file at the drive root keeps the backslash, since `C:` alone would mean the current folder
  // of that drive. A bare name, or one with just a leading backslash, has no folder to give.
  for (const Case& c : std::vector<Case>{{"C:\\Users\\Jos\xC3\xA9\\brume-session.exe", "C:\\Users\\Jos\xC3\xA9"},
                                         {"C:\\brume-session.exe", "C:\\"},
                                         {"\\\\server\\share\\b.exe", "\\\\server\\share"},
                                         {"C:/tools/b.exe", "C:/tools"},
                                         {"b.exe", std::nullopt},
                                         {"\\b.exe", std::nullopt}})
    EXPECT_EQ(parent_of(c.path), c.folder) << c.path;
  // The root already ends in its separator, so the join adds none.
  EXPECT_EQ(join_path(*parent_of("C:\\b.exe"), "ghostty-vt.dll"), "C:\\ghostty-vt.dll");
}

TEST(WindowsSessionDir, AbsolutePathsAndTheirRoots) {
  struct Case {
    std::string path;
    size_t root;
  };
  // The root includes its closing separator: `C:\` is 3, `\\server\share\` is 2 + 6 + 1 + 5 + 1 =
  // 15, and the long form with UNC adds 6 more. Zero means not absolute, which also covers a drive
  // without a separator, a share with nothing behind it and an empty share name.
  for (const auto& c : std::vector<Case>{{"C:\\x", 3},
                                         {"c:/x", 3},
                                         {"C:x", 0},
                                         {"\\x", 0},
                                         {"x\\y", 0},
                                         {"", 0},
                                         {"\\\\server\\share\\x", 15},
                                         {"\\\\server\\share", 0},
                                         {"\\\\server\\\\x", 0},
                                         {"\\\\?\\C:\\x", 7},
                                         {"\\\\?\\UNC\\server\\share\\x", 21}}) {
    EXPECT_EQ(root_length(c.path), c.root) << c.path;
    EXPECT_EQ(is_absolute_path(c.path), c.root > 0) << c.path;
  }
}

TEST(WindowsSessionDir, AncestorsBelowTheRootOutermostFirst) {
  // The path itself is left out, and outer folders come first, the order in which they would have
  // to exist.
  EXPECT_EQ(ancestors("C:\\a\\b\\c"), (std::vector<std::string>{"C:\\a", "C:\\a\\b"}));
  // A doubled separator makes no empty level but stays in the text, and one at the end is ignored.
  EXPECT_EQ(ancestors("C:\\a\\\\b\\"), (std::vector<std::string>{"C:\\a", "C:\\a\\\\b"}));
  EXPECT_EQ(ancestors("\\\\srv\\share\\a\\b"), (std::vector<std::string>{"\\\\srv\\share\\a"}));
  EXPECT_TRUE(ancestors("C:\\a").empty());
  EXPECT_TRUE(ancestors("relative\\a").empty());
}

TEST(WindowsSessionDir, DefaultLivesUnderLocalAppData) {
  auto dir = default_session_dir_from(std::string("C:\\Users\\u\\AppData\\Local"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.value(), "C:\\Users\\u\\AppData\\Local\\brume-session");
  EXPECT_EQ(default_session_dir_from(std::string("C:\\L\\")).value(), "C:\\L\\brume-session");
}

TEST(WindowsSessionDir, NoUsableDefaultNamesTheReason) {
  const std::string tail =
      ", and the default session directory is an absolute %LOCALAPPDATA%\\brume-session whose socket path has at "
      "most 107 bytes";
  struct Case {
    std::optional<std::string> value;
    std::string reason;
  };
  // An empty value is shown as a pair of backquotes, to tell it from an unset one. The long one is
  // absolute but fails on length: 93 bytes, 14 for `\brume-session` and 18 for the socket name
  // make 125.
  for (const auto& c : std::vector<Case>{{std::nullopt, "unset"},
                                         {std::string(), "``"},
                                         {std::string("relative"), "`relative`"},
                                         {"C:\\" + std::string(90, 'x'), "`C:\\" + std::string(90, 'x') + "`"}}) {
    auto dir = default_session_dir_from(c.value);
    ASSERT_FALSE(dir) << c.reason;
    EXPECT_EQ(dir.error().message, "LOCALAPPDATA is " + c.reason + tail);
    EXPECT_EQ(dir.error().code, "no_session_dir");
    EXPECT_EQ(dir.error().error_class, 2);
  }
}

TEST(WindowsSessionDir, SocketPathLimitIs107Bytes) {
  // "<dir>\aaaaaaaaaaaa.sock" adds 18 bytes to the directory.
  std::string fits = "C:\\" + std::string(107 - 18 - 3, 'd');
  EXPECT_TRUE(socket_path_fits(fits));
  EXPECT_FALSE(socket_path_error(fits));
  // One byte more crosses the limit.
  auto error = socket_path_error(fits + "d");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "the socket path " + fits + "d\\aaaaaaaaaaaa.sock has 108 bytes, and a socket path has at most 107");
  EXPECT_EQ(error->code, "session_dir");
  // An unpaired surrogate (as a lone encoded surrogate) is no Unicode and counts as the largest size.
  auto surrogate = socket_path_error("C:\\\xED\xA0\x80");
  ASSERT_TRUE(surrogate);
  // The largest 64-bit number exceeds every limit, so text that is no Unicode fails the same
  // length check.
  EXPECT_NE(surrogate->message.find("has 18446744073709551615 bytes"), std::string::npos);
}

TEST(WindowsSessionDir, Utf8Validity) {
  // Sequences of one to four bytes, and the empty text, are valid.
  for (const char* good : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) EXPECT_TRUE(is_valid_utf8(good)) << good;
  // In order: two sequences cut short, an overlong slash, an encoded surrogate, a value above
  // U+10FFFF, a byte that never occurs and a continuation byte without a start.
  for (const char* bad : {"\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xB0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(WindowsSessionDir, OwnerOnlyAclLayout) {
  // Header (8), entry header and mask (8) and the SID, rounded up to 8.
  EXPECT_EQ(owner_only_acl_size(12), 32u);
  // 8 + 8 + 28 = 44, rounded up to 48. With 24 the sum is 40, already a multiple of 8, and nothing
  // is added.
  EXPECT_EQ(owner_only_acl_size(28), 48u);
  EXPECT_EQ(owner_only_acl_size(24), 40u);
  // The owner gets all nine file-specific rights, but not the rights to change the access list or
  // the owner.
  EXPECT_EQ(kOwnerOnlyMask & 0x1FF, 0x1FFu);
  EXPECT_EQ(kOwnerOnlyMask & (kWriteDac | kWriteOwner), 0u);
}

TEST(WindowsSessionDir, LinksAndJunctionsAreNotPrivateDirectories) {
  struct Case {
    uint32_t attributes, tag;
    bool plain;
  };
  // 0x10 marks a directory and 0x400 a reparse point. The tag counts only when the second bit is
  // set, so the last row is plain although it carries the tag of a link.
  for (const auto& c : std::vector<Case>{{0x10, 0, true},
                                         {0x20, 0, false},
                                         {0x410, 0xA000000C, false},  // symbolic link
                                         {0x410, 0xA0000003, false},  // junction
                                         {0x410, 0x80000017, true},   // a reparse point that names no other path
                                         {0x10, 0xA000000C, true}}) {
    EXPECT_EQ(is_plain_directory(c.attributes, c.tag), c.plain) << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(WindowsSessionDir, ListingKeepsOnlySocketsOfValidIds) {
  // An id has exactly 12 characters: 11 and 13 are dropped, as are capitals, the digit 1 and a
  // byte outside ASCII. The ending must be `.sock` in lower case.
  auto ids = session_ids_from_names({".", "..", "zzzzzzzzzzzz.sock", "abcdefgh2345.sock", "abcdefgh2345.lock",
                                     "bbbbbbbbbbbb.bind", "ABCDEFGH2345.sock", "abcdefgh2345.SOCK",
                                     "abcdefgh234.sock", "abcdefgh23456.sock", "abcdefgh2341.sock", ".sock",
                                     "aaaaaaaaaaa\xFF.sock", "aaaaaaaaaaaa.sock"});
  // The result is sorted, not in the order of the listing, which began with the z name.
  EXPECT_EQ(ids, (std::vector<std::string>{"aaaaaaaaaaaa", "abcdefgh2345", "zzzzzzzzzzzz"}));
}

}  // namespace
}  // namespace brume::session
