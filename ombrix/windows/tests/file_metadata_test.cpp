// Windows file metadata as the agent reports it, the error codes' HRESULT form and their kinds per
// operation, and the choices of deletion, link creation and attribute change.

#include <gtest/gtest.h>

#include "ombrix/windows/file_info_form.h"
#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_error.h"

namespace {

using namespace ombrix::windows;

TEST(WindowsErrors, HresultForm) {
  struct Case {
    std::uint32_t code;
    std::uint32_t hresult;
  } cases[] = {{0, 0}, {2, 0x80070002}, {1223, 0x800704C7}, {0x12345, 0x80072345}, {0x80070005, 0x80070005}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<std::uint32_t>(HresultFromWin32(c.code)), c.hresult) << c.code;
  EXPECT_EQ(kCancelledHresult, HresultFromWin32(1223));
  EXPECT_EQ(Win32CodeOf(HresultFromWin32(145)), 145u);
}

TEST(WindowsErrors, KindsPerOperation) {
  using K = FsKind;
  using O = FsOperation;
  struct Case {
    std::uint32_t code;
    O operation;
    K kind;
  } cases[] = {
      {2, O::kStat, K::kDoesNotExist},          {3, O::kSameFile, K::kDoesNotExist},     {53, O::kDelete, K::kDoesNotExist},
      {67, O::kChangeAttributes, K::kDoesNotExist}, {5, O::kStat, K::kPermissionDenied}, {32, O::kDelete, K::kPermissionDenied},
      {33, O::kFileStore, K::kPermissionDenied}, {15, O::kStat, K::kNotDirectory},       {267, O::kCreateSymlink, K::kNotDirectory},
      {267, O::kFileStore, K::kOther},          {206, O::kStat, K::kNameTooLong},        {206, O::kDelete, K::kOther},
      {80, O::kCreateSymlink, K::kAlreadyExists}, {183, O::kCreateSymlink, K::kAlreadyExists}, {183, O::kStat, K::kOther},
      {145, O::kDelete, K::kDirectoryNotEmpty}, {145, O::kChangeAttributes, K::kOther},  {87, O::kStat, K::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ClassifyWindowsError(WindowsFailure::System(c.code), c.operation), c.kind);
    // The plain Win32 code classifies the same as its HRESULT form.
    EXPECT_EQ(ClassifyWindowsError(WindowsFailure{static_cast<std::int32_t>(c.code), {}}, c.operation), c.kind);
  }
  EXPECT_EQ(ClassifyWindowsError(WindowsFailure::Message("Unsupported reparse point type"), O::kStat), K::kOther);
  EXPECT_EQ(StatErrorNumberOf(K::kDoesNotExist), 1);
  EXPECT_EQ(StatErrorNumberOf(K::kPermissionDenied), 2);
  EXPECT_EQ(StatErrorNumberOf(K::kNotDirectory), 3);
  EXPECT_EQ(StatErrorNumberOf(K::kNameTooLong), 8);
  EXPECT_EQ(StatErrorNumberOf(K::kOther), 0);
}

TEST(WindowsMetadata, FileTimes) {
  struct Case {
    std::uint64_t file_time;
    std::optional<UnixTime> time;
  } cases[] = {
      {0, std::nullopt},
      {kUnixEpochInFileTime - 1, std::nullopt},
      {kUnixEpochInFileTime, UnixTime{0, 0}},
      {kUnixEpochInFileTime + 10'000'000 * 1700000000ull + 1234567, UnixTime{1700000000, 123456700}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnixTimeOf(c.file_time), c.time) << c.file_time;
  EXPECT_EQ(std::get<std::uint64_t>(FileTimeOf({1700000000, 123456789}, "access")),
            kUnixEpochInFileTime + 17000000001234567ull);
  auto before_1970 = FileTimeOf({-1, 0}, "modification");
  ASSERT_TRUE(std::holds_alternative<std::string>(before_1970));
  EXPECT_TRUE(std::get<std::string>(before_1970).starts_with("Too large timestamp for modification time: "));
  EXPECT_TRUE(std::holds_alternative<std::string>(FileTimeOf({std::numeric_limits<std::int64_t>::max() / 1000, 0}, "access")));
}

TEST(WindowsMetadata, KindsRightsAndFileInfo) {
  struct Case {
    std::uint32_t attributes;
    WinKind kind;
    std::int32_t type;
    std::uint32_t rights;
  } cases[] = {
      {0x20, WinKind::kRegular, 2, 0x001F01FF},   {0x21, WinKind::kRegular, 2, 0x000D00E9},
      {0x10, WinKind::kDirectory, 1, 0x001F01FF}, {0x11, WinKind::kDirectory, 1, 0x000D00E9},
      {0x410, WinKind::kSymlink, 3, 0x001F01FF},  {0x40, WinKind::kOther, 0, 0x001F01FF},
      {0x450, WinKind::kSymlink, 3, 0x001F01FF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    HandleInformation information{c.attributes, kUnixEpochInFileTime - 5, kUnixEpochInFileTime + 20'000'000,
                                  kUnixEpochInFileTime + 10'000'003, 7, 8, 9, 1, 2};
    auto info = WinFileInfoOf(information, u"C:\\target");
    EXPECT_EQ(info.kind, c.kind);
    auto form = FileInfoOf(info);
    EXPECT_EQ(form.type, c.type);
    // Only a regular file has a size; above 4 GiB it is whole.
    EXPECT_EQ(form.size, c.kind == WinKind::kRegular ? 0x100000002ull : 0u);
    EXPECT_EQ(form.symlink_path.has_value(), c.kind == WinKind::kSymlink);
    EXPECT_FALSE(form.creation_time);  // before 1970
    EXPECT_EQ(form.last_access_time, (ombrix::protocol::TimeFromEpoch{2, 0}));
    EXPECT_EQ(form.last_modified_time, (ombrix::protocol::TimeFromEpoch{1, 300}));
    EXPECT_FALSE(form.case_sensitivity);
    auto permissions = std::get<ombrix::protocol::FileInfo::PermissionsWindows>(form.permissions).value;
    EXPECT_EQ(permissions.file_attributes, c.attributes);
    EXPECT_EQ(permissions.access_rights, c.rights);
    EXPECT_EQ(std::get<ombrix::protocol::FileInfo::WindowsIdentity>(form.file_identity).value,
              (ombrix::protocol::WindowsFileIdentity{7, 8, 9}));
  }
  // A link target that is not valid Unicode travels as the empty text; none read, no path.
  HandleInformation link{0x400};
  EXPECT_EQ(FileInfoOf(WinFileInfoOf(link, std::u16string(1, u'\xD800'))).symlink_path->path, "");
  EXPECT_FALSE(FileInfoOf(WinFileInfoOf(link, std::nullopt)).symlink_path);
}

TEST(WindowsMetadata, OpenFlagsByPolicy) {
  EXPECT_EQ(MetadataOpenOf(0).flags, 0x02200000u);
  EXPECT_FALSE(MetadataOpenOf(0).read_target);
  EXPECT_EQ(MetadataOpenOf(1).flags, 0x02200000u);
  EXPECT_TRUE(MetadataOpenOf(1).read_target);
  for (int policy : {2, 3, -1}) {
    EXPECT_EQ(MetadataOpenOf(policy).flags, 0x02000000u);
    EXPECT_TRUE(MetadataOpenOf(policy).read_target);
  }
}

TEST(WindowsMetadata, DriveRoots) {
  EXPECT_EQ(RootDirectoriesOf(0b1101), (std::vector<std::string>{"A:\\", "C:\\", "D:\\"}));
  EXPECT_TRUE(RootDirectoriesOf(0).empty());
  EXPECT_EQ(RootDirectoriesOf(1u << 25 | 1u << 26), (std::vector<std::string>{"Z:\\"}));
}

TEST(WindowsEntries, RemovalByKind) {
  constexpr std::uint32_t kDirLink = 0x410, kSurrogate = 0xA000000C, kJunction = 0xA0000003, kCloud = 0x9000001A;
  struct Case {
    WinKind kind;
    bool recursive;
    std::uint32_t attributes, tag;
    Removal removal;
  } cases[] = {
      {WinKind::kDirectory, true, 0x10, 0, Removal::kTree},
      {WinKind::kDirectory, false, 0x10, 0, Removal::kEmptyDirectory},
      {WinKind::kSymlink, true, kDirLink, kSurrogate, Removal::kLinkAsDirectory},
      {WinKind::kSymlink, false, kDirLink, kJunction, Removal::kLinkAsDirectory},
      {WinKind::kSymlink, true, 0x400, kSurrogate, Removal::kLinkAsFile},
      {WinKind::kSymlink, false, kDirLink, kCloud, Removal::kLinkAsFile},
      {WinKind::kRegular, true, 0x20, 0, Removal::kFile},
      {WinKind::kOther, false, 0x40, 0, Removal::kFile},
  };
  for (const auto& c : cases) EXPECT_EQ(RemovalOf(c.kind, c.recursive, c.attributes, c.tag), c.removal);
}

TEST(WindowsEntries, LinkKindAndTargetText) {
  EXPECT_EQ(LossyUtf8Of(LinkTargetText(u"../lib/x")), "..\\lib\\x");
  EXPECT_EQ(LossyUtf8Of(LinkProbePath(u"..\\lib", u"C:\\app\\bin\\lib")), "C:\\app\\bin\\..\\lib");
  EXPECT_EQ(LossyUtf8Of(LinkProbePath(u"D:\\data", u"C:\\app\\data")), "D:\\data");
  EXPECT_EQ(LossyUtf8Of(LinkProbePath(u"x", u"link")), "x");
  EXPECT_TRUE(MakesDirectoryLink(0x10, 0));
  EXPECT_FALSE(MakesDirectoryLink(0x20, 0));
  EXPECT_FALSE(MakesDirectoryLink(std::nullopt, 0));  // a target that is not there yet: a file link
  EXPECT_FALSE(MakesDirectoryLink(0x410, 0xA000000C));
  EXPECT_TRUE(MakesDirectoryLink(0x410, 0x9000001A));
}

TEST(WindowsEntries, AttributeMaskAndNulRefusal) {
  struct Case {
    std::uint32_t current, requested, result;
  } cases[] = {
      {0x21, 0x20, 0x20},       // read-only cleared
      {0x20, 0x22, 0x22},       // hidden set
      {0x8837, 0x0, 0x8810},    // compressed and directory bits stay; the four cleared
      {0x10, 0xFFFFFFFF, 0x37}, // bits outside the mask are ignored
  };
  for (const auto& c : cases) EXPECT_EQ(ChangedAttributes(c.current, c.requested), c.result) << c.current;
  EXPECT_TRUE(HoldsNul(std::u16string(u"C:\\a\0b", 6)));
  EXPECT_FALSE(HoldsNul(u"C:\\ab"));
}

}  // namespace

namespace {

// The fixed texts clients see, as the other builds of the agent write them ("detecion" included).
// Reparse data as FSCTL_GET_REPARSE_POINT returns it: the header, a symbolic link's flags, then the
// names' UTF-16 bytes; the offsets and lengths are given as they are, to describe broken data too.
std::string ReparseData(std::uint32_t tag, std::uint16_t substitute_offset, std::uint16_t substitute_length,
                        std::uint16_t print_offset, std::uint16_t print_length, std::u16string names) {
  std::string data;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) data.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(tag, 4);
  put(0, 2);
  put(0, 2);
  for (auto field : {substitute_offset, substitute_length, print_offset, print_length}) put(field, 2);
  if (tag == kSymlinkReparseTag) put(0, 4);
  for (char16_t unit : names) put(unit, 2);
  return data;
}

TEST(WindowsEntries, LinkTargetOfReparseData) {
  const std::u16string names = u"\\??\\C:\\tC:\\t";  // substitute (16 bytes), then print (8 bytes)
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::u16string> target;  // none: invalid data
  } cases[] = {
      {"print name", ReparseData(kSymlinkReparseTag, 0, 16, 16, 8, names), u"C:\\t"},
      {"mount point", ReparseData(kMountPointReparseTag, 0, 16, 16, 8, names), u"C:\\t"},
      {"empty print name", ReparseData(kSymlinkReparseTag, 0, 16, 24, 0, names), u"\\??\\C:\\t"},
      {"print name past the bytes", ReparseData(kSymlinkReparseTag, 0, 16, 16, 10, names), std::nullopt},
      {"print offset past the bytes", ReparseData(kSymlinkReparseTag, 0, 16, 24, 2, names), std::nullopt},
      {"substitute past the bytes", ReparseData(kSymlinkReparseTag, 0, 26, 16, 8, names), std::nullopt},
      {"odd offset", ReparseData(kSymlinkReparseTag, 0, 16, 15, 8, names), std::nullopt},
      {"offsets of a wide field", ReparseData(kSymlinkReparseTag, 0, 16, 0xFFFE, 0xFFFE, names), std::nullopt},
      {"header cut", ReparseData(kSymlinkReparseTag, 0, 0, 0, 0, u"").substr(0, 18), std::nullopt},
      {"tag cut", std::string("\x0C\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = LinkTargetOfReparseData(c.data);
    if (c.target) {
      ASSERT_TRUE(std::holds_alternative<std::u16string>(target)) << c.what;
      EXPECT_EQ(std::get<std::u16string>(target), *c.target) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<WindowsFailure>(target)) << c.what;
      EXPECT_EQ(std::get<WindowsFailure>(target), WindowsFailure::System(kErrorInvalidReparseData)) << c.what;
    }
  }
  auto other = LinkTargetOfReparseData(ReparseData(0x80000017, 0, 0, 0, 0, u""));
  ASSERT_TRUE(std::holds_alternative<WindowsFailure>(other));
  EXPECT_EQ(std::get<WindowsFailure>(other).text, "Unsupported reparse point type");
}

TEST(WindowsTexts, FixedMessages) {
  using namespace ombrix::windows;
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {messages::kCreateLink, "Failed to create a symbolic link"},
      {messages::kDetectType, "Error during detecion of file type"},
      {messages::kDeleteDirectory, "Failed to delete a directory"},
      {messages::kStatLink, "Failed to stat a symlink"},
      {messages::kDeleteLink, "Failed to delete a symlink"},
      {messages::kDeleteFile, "Failed to delete a file"},
      {messages::kChangeAttributes, "Failed to change attributes"},
      {messages::kSameFile, "Failed to get file info"},
      {messages::kFileStore, "Failed to resolve file store"},
      {kUnixSocketsRefused, "unix sockets are not supported on Windows"},
      {kVirtualSocketsRefused, "Virtual sockets are not supported on this platform"},
      {kInterruptRefused, "Process interruption is not implemented on Windows yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
