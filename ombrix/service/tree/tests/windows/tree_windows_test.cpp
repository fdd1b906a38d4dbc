// The path operations of the tree service in the Windows build, on real files under the temporary
// folder: listing (the drive roots too), creating, deleting and moving entries, symbolic links and
// their deletion, attribute and time changes, paths, temporary entries, the walk engine and
// extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "ombrix/service/files/file_service.h"
#include "ombrix/service/tree/error_numbers.h"
#include "ombrix/service/tree/extraction.h"
#include "ombrix/service/tree/prefetch_directory.h"
#include "ombrix/service/tree/temporary_entries.h"
#include "ombrix/service/tree/tree_operations.h"
#include "ombrix/service/tree/walk_engine.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/win32/tests/win32_test_support.h"

// After Asio's <winsock2.h>: these bring <windows.h>.
#include <archive.h>
#include <archive_entry.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace ombrix::service::tree {
namespace {

using windows::testing::TemporaryFolder;
using windows::testing::Wide;

std::string Utf8(const std::u16string& path) { return windows::LossyUtf8Of(path); }

void WriteFile(const std::string& path, const std::string& content) {
  windows::testing::WriteFile(NativePath(path), content);
}

DWORD AttributesOf(const std::string& path) { return GetFileAttributesW(Wide(NativePath(path)).c_str()); }
bool Exists(const std::string& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> NamesIn(const std::string& path) {
  auto listing = ListNames(path);
  if (auto* failure = std::get_if<IoFailure>(&listing)) {
    ADD_FAILURE() << failure->Display();
    return {};
  }
  return Sorted(std::get<Listing>(listing).names);
}

// A folder of the case, its path as the service takes it.
struct Folder {
  TemporaryFolder folder;
  std::string path = Utf8(folder.path());
  std::string Child(const std::string& name) const { return path + "\\" + name; }
};

TEST(TreeWindows, ListingGivesTheEntriesAndTheDriveRootsList) {
  Folder folder;
  WriteFile(folder.Child("b.txt"), "b");
  ASSERT_FALSE(MakeDirectory(folder.Child("a")));
  EXPECT_EQ(NamesIn(folder.path), (std::vector<std::string>{"a", "b.txt"}));
  EXPECT_EQ(NamesIn(folder.Child("a")), std::vector<std::string>{});

  // The drive that holds the folder is among the service's roots, and its listing holds the folder's
  // first part.
  const auto roots = files::FileService::RootDirectories();
  const std::string drive = folder.path.substr(0, 3);
  ASSERT_NE(std::find_if(roots.begin(), roots.end(), [&](const std::string& root) {
              return windows::EqualsIgnoringAsciiCase(windows::Utf16Of(root), windows::Utf16Of(drive));
            }), roots.end()) << drive;
  const std::string first = folder.path.substr(3, folder.path.find('\\', 3) - 3);
  const auto in_root = NamesIn(drive);
  EXPECT_NE(std::find_if(in_root.begin(), in_root.end(), [&](const std::string& name) {
              return windows::EqualsIgnoringAsciiCase(windows::Utf16Of(name), windows::Utf16Of(first));
            }), in_root.end()) << first;
}

TEST(TreeWindows, ListingFailuresCarryTheirKinds) {
  Folder folder;
  WriteFile(folder.Child("file"), "x");
  struct Case {
    std::string path;
    int code;
  };
  for (const auto& [path, code] : {Case{folder.Child("absent"), ENOENT}, Case{folder.Child("file"), ENOTDIR}}) {
    auto listing = ListNames(path);
    ASSERT_TRUE(std::holds_alternative<IoFailure>(listing)) << path;
    EXPECT_EQ(ErrorNumberOf(std::get<IoFailure>(listing)), code) << path << ": " << std::get<IoFailure>(listing).Display();
  }
}

TEST(TreeWindows, CreatingADirectoryFailsByKind) {
  Folder folder;
  ASSERT_FALSE(MakeDirectory(folder.Child("made")));
  EXPECT_TRUE(AttributesOf(folder.Child("made")) & FILE_ATTRIBUTE_DIRECTORY);
  WriteFile(folder.Child("file"), "x");
  struct Case {
    std::string path;
    int code;
  };
  for (const auto& [path, code] : {Case{folder.Child("made"), EEXIST}, Case{folder.Child("file"), EEXIST},
                                   Case{folder.Child("missing\\child"), ENOENT}}) {
    auto failure = MakeDirectory(path);
    ASSERT_TRUE(failure) << path;
    EXPECT_EQ(ErrorNumberOf(*failure), code) << path << ": " << failure->Display();
  }
}

TEST(TreeWindows, DeletingEntriesByKindWithTheFailedStep) {
  Folder folder;
  ASSERT_FALSE(MakeDirectory(folder.Child("full")));
  WriteFile(folder.Child("full\\inner.txt"), "x");
  ASSERT_FALSE(MakeDirectory(folder.Child("full\\deeper")));
  WriteFile(folder.Child("full\\deeper\\leaf"), "y");

  auto refused = Remove(folder.Child("full"), false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(ErrorNumberOf(refused->cause), ENOTEMPTY) << refused->cause.Display();
  EXPECT_STREQ(refused->message, "Failed to delete a directory");
  EXPECT_TRUE(Exists(folder.Child("full\\inner.txt")));

  EXPECT_FALSE(Remove(folder.Child("full"), true));
  EXPECT_FALSE(Exists(folder.Child("full")));

  auto missing = Remove(folder.Child("absent"), false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(ErrorNumberOf(missing->cause), ENOENT);
  EXPECT_STREQ(missing->message, "Error during detecion of file type");

  WriteFile(folder.Child("plain"), "z");
  EXPECT_FALSE(Remove(folder.Child("plain"), false));
  EXPECT_FALSE(Exists(folder.Child("plain")));
}

// The home directory is the user's profile folder as the known-folder service names it, whatever
// HOME says.
TEST(TreeWindows, TheHomeIsTheKnownProfileFolder) {
  PWSTR known = nullptr;
  const bool found = SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &known));
  const std::wstring profile = found && known != nullptr ? std::wstring(known) : std::wstring();
  CoTaskMemFree(known);
  if (profile.empty()) GTEST_SKIP() << "the known-folder service names no profile folder here";
  Folder folder;
  windows::testing::VariableSetting home(L"HOME", Wide(NativePath(folder.Child("home"))));
  EXPECT_EQ(UserHome(), std::optional(Utf8(windows::testing::Narrow16(profile))));
}

TEST(TreeWindows, MovingEntriesByReplacePolicy) {
  Folder folder;
  WriteFile(folder.Child("source"), "moved");
  WriteFile(folder.Child("taken"), "old");
  ASSERT_FALSE(MakeDirectory(folder.Child("empty")));

  auto kept = Move(folder.Child("source"), folder.Child("taken"), ReplacePolicy::kDoNotReplace, false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->already_exists);
  EXPECT_EQ(kept->message, "Already exists");
  auto directory = Move(folder.Child("source"), folder.Child("empty"), ReplacePolicy::kDoNotReplaceDirectories, false);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->message, "Is a directory");
  EXPECT_TRUE(Exists(folder.Child("source")));

  EXPECT_FALSE(Move(folder.Child("source"), folder.Child("taken"), ReplacePolicy::kDoNotReplaceDirectories, false));
  EXPECT_FALSE(Exists(folder.Child("source")));
  EXPECT_FALSE(Move(folder.Child("taken"), folder.Child("empty"), ReplacePolicy::kReplaceEverything, false));
  EXPECT_FALSE(AttributesOf(folder.Child("empty")) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(Move(folder.Child("empty"), folder.Child("renamed"), ReplacePolicy::kDoNotReplace, false));
  EXPECT_EQ(NamesIn(folder.path), std::vector<std::string>{"renamed"});

  auto absent = Move(folder.Child("absent"), folder.Child("elsewhere"), ReplacePolicy::kDoNotReplace, false);
  ASSERT_TRUE(absent);
  EXPECT_EQ(ErrorNumberOf(absent->cause), ENOENT);
  EXPECT_EQ(absent->path, folder.Child("absent"));
}

// Whether the system made a real link: Wine may report success without a reparse point.
bool IsLink(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes a symbolic link; why not, where the system refuses it or makes no real link.
std::optional<std::string> WhyNoLink(const std::string& target, const std::string& link) {
  if (auto failure = MakeSymlink(target, link)) return "the system refuses symbolic links here: " + failure->Display();
  if (!IsLink(link)) return std::string("the system reported a link but made no reparse point");
  return std::nullopt;
}

TEST(TreeWindows, ADirectoryLinkIsDeletedAloneAlsoRecursively) {
  Folder folder;
  ASSERT_FALSE(MakeDirectory(folder.Child("target")));
  WriteFile(folder.Child("target\\kept.txt"), "kept");
  if (auto missing = WhyNoLink("target", folder.Child("link"))) GTEST_SKIP() << *missing;
  EXPECT_TRUE(AttributesOf(folder.Child("link")) & FILE_ATTRIBUTE_DIRECTORY) << "a link to a directory is a directory link";

  auto again = MakeSymlink("target", folder.Child("link"));
  ASSERT_TRUE(again);
  EXPECT_EQ(ErrorNumberOf(*again), EEXIST) << again->Display();

  EXPECT_FALSE(Remove(folder.Child("link"), true));
  EXPECT_FALSE(Exists(folder.Child("link")));
  EXPECT_TRUE(Exists(folder.Child("target\\kept.txt")));
}

TEST(TreeWindows, AFileLinkIsDeletedWithoutItsTarget) {
  Folder folder;
  WriteFile(folder.Child("data.txt"), "data");
  if (auto missing = WhyNoLink(folder.Child("data.txt"), folder.Child("link.txt"))) GTEST_SKIP() << *missing;
  EXPECT_FALSE(AttributesOf(folder.Child("link.txt")) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(Remove(folder.Child("link.txt"), false));
  EXPECT_FALSE(Exists(folder.Child("link.txt")));
  EXPECT_TRUE(Exists(folder.Child("data.txt")));
}

// A move onto a directory keeps that directory whenever the move fails: when the directory is not
// empty, and when the rename itself fails (a directory into its own subdirectory).
TEST(TreeWindows, ADirectoryThatAMoveFailsToReplaceStays) {
  Folder folder;
  ASSERT_FALSE(MakeDirectory(folder.Child("outer")));
  ASSERT_FALSE(MakeDirectory(folder.Child("outer\\inner")));
  ASSERT_FALSE(MakeDirectory(folder.Child("full")));
  WriteFile(folder.Child("full\\kept.txt"), "kept");
  WriteFile(folder.Child("data"), "data");

  auto into_itself = Move(folder.Child("outer"), folder.Child("outer\\inner"), ReplacePolicy::kReplaceEverything, false);
  ASSERT_TRUE(into_itself);
  EXPECT_EQ(into_itself->path, folder.Child("outer"));
  EXPECT_EQ(NamesIn(folder.Child("outer")), std::vector<std::string>{"inner"});
  EXPECT_TRUE(AttributesOf(folder.Child("outer\\inner")) & FILE_ATTRIBUTE_DIRECTORY);

  auto not_empty = Move(folder.Child("data"), folder.Child("full"), ReplacePolicy::kReplaceEverything, false);
  ASSERT_TRUE(not_empty);
  EXPECT_EQ(not_empty->message, "Failed to remove the directory");
  EXPECT_EQ(NamesIn(folder.Child("full")), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(NamesIn(folder.path), (std::vector<std::string>{"data", "full", "outer"}));
}

// A folder of another volume than the temporary folder's, where the system's rename between the two
// fails (Wine's Z:\dev\shm is a tmpfs); none where this system has none.
std::optional<std::u16string> OtherVolumeFolder(const Folder& beside) {
  const std::u16string candidate = u"Z:\\dev\\shm";
  const DWORD attributes = GetFileAttributesW(Wide(candidate).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  const auto probe = NativePath(beside.Child("probe"));
  const auto moved = candidate + u"\\ombrix-volume-probe-" + windows::Utf16Of(std::to_string(GetCurrentProcessId()));
  windows::testing::WriteFile(probe, "probe");
  if (MoveFileExW(Wide(probe).c_str(), Wide(moved).c_str(), 0)) {
    DeleteFileW(Wide(moved).c_str());
    return std::nullopt;
  }
  const DWORD error = GetLastError();
  DeleteFileW(Wide(probe).c_str());
  if (error != ERROR_NOT_SAME_DEVICE) return std::nullopt;
  return candidate;
}

// A move never copies: to another volume it fails with the system's cross-device error, whatever
// the replace choice, and the source stays where it was.
TEST(TreeWindows, AMoveToAnotherVolumeFailsAndCopiesNothing) {
  Folder folder;
  auto other = OtherVolumeFolder(folder);
  if (!other) GTEST_SKIP() << "no folder of another volume here";
  WriteFile(folder.Child("data"), "data");
  const std::string target = Utf8(*other) + "\\ombrix-moved-" + std::to_string(GetCurrentProcessId());
  for (auto policy : {ReplacePolicy::kDoNotReplace, ReplacePolicy::kDoNotReplaceDirectories, ReplacePolicy::kReplaceEverything}) {
    auto moved = Move(folder.Child("data"), target, policy, false);
    const bool arrived = Exists(target);
    if (arrived) DeleteFileW(Wide(NativePath(target)).c_str());
    ASSERT_TRUE(moved) << "moved by copying";
    EXPECT_EQ(moved->cause.code, ERROR_NOT_SAME_DEVICE) << moved->cause.Display();
    EXPECT_EQ(moved->path, folder.Child("data"));
    EXPECT_FALSE(arrived);
    EXPECT_EQ(NamesIn(folder.path), std::vector<std::string>{"data"});
  }
}

// A dangling link at the target reads as no entry there: a move with replacement replaces the link.
TEST(TreeWindows, AMoveReplacesADanglingLink) {
  Folder folder;
  WriteFile(folder.Child("data"), "moved");
  if (auto missing = WhyNoLink(folder.Child("gone"), folder.Child("dangling"))) GTEST_SKIP() << *missing;
  auto moved = Move(folder.Child("data"), folder.Child("dangling"), ReplacePolicy::kReplaceEverything, false);
  EXPECT_FALSE(moved) << moved->cause.Display();
  EXPECT_FALSE(IsLink(folder.Child("dangling")));
  EXPECT_EQ(NamesIn(folder.path), std::vector<std::string>{"dangling"});
}

AttributeChange WindowsBits(std::uint32_t bits) {
  AttributeChange change;
  change.windows_permissions = protocol::WindowsPermissions{bits, 0};
  return change;
}

TEST(TreeWindows, AttributeBitsChangeWithinTheirMaskOnly) {
  Folder folder;
  WriteFile(folder.Child("file"), "x");
  ASSERT_FALSE(MakeDirectory(folder.Child("dir")));
  EXPECT_FALSE(ChangeAttributes(folder.Child("file"), WindowsBits(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | 0x10)));
  const DWORD changed = AttributesOf(folder.Child("file"));
  EXPECT_TRUE(changed & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(changed & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(changed & FILE_ATTRIBUTE_DIRECTORY) << "a bit outside the mask is not applied";
  EXPECT_FALSE(ChangeAttributes(folder.Child("file"), WindowsBits(0)));
  EXPECT_FALSE(AttributesOf(folder.Child("file")) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  EXPECT_FALSE(ChangeAttributes(folder.Child("dir"), WindowsBits(FILE_ATTRIBUTE_HIDDEN)));
  EXPECT_TRUE(AttributesOf(folder.Child("dir")) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(AttributesOf(folder.Child("dir")) & FILE_ATTRIBUTE_HIDDEN);

  // The POSIX bits play no part, and a request with nothing to change touches no path.
  AttributeChange posix_only;
  posix_only.update.new_permissions = protocol::FilePermissions{0, 0, 0};
  EXPECT_FALSE(ChangeAttributes(folder.Child("absent"), posix_only));
  auto missing = ChangeAttributes(folder.Child("absent"), WindowsBits(0));
  ASSERT_TRUE(missing);
  EXPECT_EQ(ErrorNumberOf(*missing), ENOENT) << missing->Display();
}

TEST(TreeWindows, TimesChangeOneAtATime) {
  Folder folder;
  WriteFile(folder.Child("file"), "x");
  const auto path = NativePath(folder.Child("file"));
  const auto before = std::get<windows::WinFileInfo>(windows::platform::ReadFileInfo(path, 2));

  AttributeChange modification;
  modification.update.new_modification_time = protocol::DurationSince19700101{1'000'000'000, 1'500'000'000};
  EXPECT_FALSE(ChangeAttributes(folder.Child("file"), modification));
  const auto after = std::get<windows::WinFileInfo>(windows::platform::ReadFileInfo(path, 2));
  ASSERT_TRUE(after.last_write_time);
  EXPECT_EQ(after.last_write_time->seconds, 1'000'000'001);
  EXPECT_EQ(after.last_write_time->nanos, 500'000'000u);
  EXPECT_EQ(after.last_access_time, before.last_access_time);

  // A time beyond the range fails after the attribute bits are set, which stay set; the text names
  // the time as received.
  AttributeChange too_large = WindowsBits(FILE_ATTRIBUTE_HIDDEN);
  too_large.update.new_access_time = protocol::DurationSince19700101{~0ull, 0};
  auto refused = ChangeAttributes(folder.Child("file"), too_large);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 0);
  EXPECT_TRUE(refused->Display().starts_with("Too large timestamp for access time: DurationSince19700101")) << refused->Display();
  EXPECT_TRUE(AttributesOf(folder.Child("file")) & FILE_ATTRIBUTE_HIDDEN);
  const auto untouched = std::get<windows::WinFileInfo>(windows::platform::ReadFileInfo(path, 2));
  EXPECT_EQ(untouched.last_write_time, after.last_write_time);
}

TEST(TreeWindows, PathsSameFileStoreAndTemporaryEntries) {
  Folder folder;
  WriteFile(folder.Child("file"), "x");
  auto canonical = Canonical(folder.Child("file"));
  ASSERT_TRUE(std::holds_alternative<std::string>(canonical)) << std::get<IoFailure>(canonical).Display();
  const auto& resolved = std::get<std::string>(canonical);
  EXPECT_FALSE(resolved.starts_with("\\\\?\\")) << resolved;
  EXPECT_TRUE(resolved.ends_with("\\file")) << resolved;
  EXPECT_EQ(ErrorNumberOf(std::get<IoFailure>(Canonical(folder.Child("absent")))), ENOENT);

  std::string slashed = folder.Child("file");
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(std::get<bool>(SameFile(folder.Child("file"), slashed)), true);
  auto second_missing = SameFile(folder.Child("file"), folder.Child("absent"));
  ASSERT_EQ(second_missing.index(), 1u);
  EXPECT_EQ(std::get<1>(second_missing).first, 2) << "the failing path is the second one";
  EXPECT_EQ(ErrorNumberOf(std::get<1>(second_missing).second), ENOENT);

  auto space = StoreSpaceOf(folder.path);
  ASSERT_TRUE(std::holds_alternative<StoreSpace>(space));
  EXPECT_GT(std::get<StoreSpace>(space).total, 0u);
  EXPECT_EQ(ErrorNumberOf(std::get<IoFailure>(StoreSpaceOf(folder.Child("absent\\deeper")))), ENOENT);

  for (bool directory : {false, true}) {
    auto made = CreateTemporaryEntry({folder.path, "pre-", ".suf", directory});
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    const auto& made_path = std::get<std::string>(made);
    EXPECT_TRUE(made_path.starts_with(folder.Child("pre-"))) << made_path;
    EXPECT_TRUE(made_path.ends_with(".suf"));
    EXPECT_EQ(static_cast<bool>(AttributesOf(made_path) & FILE_ATTRIBUTE_DIRECTORY), directory);
  }
  auto no_directory = CreateTemporaryEntry({folder.Child("absent"), "", "", false});
  ASSERT_TRUE(std::holds_alternative<TemporaryFailure>(no_directory));
  EXPECT_EQ(ErrorNumberOf(std::get<TemporaryFailure>(no_directory).cause), ENOENT);

  auto absolute = AbsolutePath("relative\\name");
  ASSERT_TRUE(std::holds_alternative<std::string>(absolute));
  EXPECT_TRUE(std::get<std::string>(absolute).ends_with("\\relative\\name")) << std::get<std::string>(absolute);
  EXPECT_EQ(std::get<std::string>(AbsolutePath(folder.path)), folder.path);
}

TEST(TreeWindows, CopyingATreeAndRefusingACopyIntoItself) {
  Folder folder;
  ASSERT_FALSE(MakeDirectory(folder.Child("from")));
  WriteFile(folder.Child("from\\a.txt"), "alpha");
  ASSERT_FALSE(MakeDirectory(folder.Child("from\\sub")));
  WriteFile(folder.Child("from\\sub\\b.txt"), "beta");
  EXPECT_FALSE(Copy({folder.Child("from"), folder.Child("to"), false, true, false}));
  EXPECT_EQ(NamesIn(folder.Child("to")), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(NamesIn(folder.Child("to\\sub")), std::vector<std::string>{"b.txt"});

  auto exists = Copy({folder.Child("from"), folder.Child("to"), false, true, false});
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->kind, CopyFailure::Kind::kTargetAlreadyExists);
  auto inside = Copy({folder.Child("from"), folder.Child("from\\sub\\again"), false, true, false});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->cause.Display(), "the target lies inside the source directory");
  EXPECT_FALSE(Exists(folder.Child("from\\sub\\again")));
  auto missing = Copy({folder.Child("absent"), folder.Child("other"), false, false, false});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, CopyFailure::Kind::kSourceDoesNotExist);
}

TEST(TreeWindows, TheWalkEngineVisitsTheTreeInNameOrder) {
  Folder folder;
  ASSERT_FALSE(MakeDirectory(folder.Child("b")));
  WriteFile(folder.Child("b\\inner.txt"), "inner");
  WriteFile(folder.Child("a.txt"), "a");
  WalkOptions options;
  options.breadth_first = true;
  options.read_metadata = true;
  options.yield_regular_files = true;
  options.yield_directories = true;
  options.file_contents_hash = true;
  auto engine = MakeWalkEngine(folder.path, options, nullptr);
  ASSERT_FALSE(engine->Start());
  std::vector<std::string> visited;
  while (!engine->done())
    for (auto& item : engine->Step(16, [] { return false; })) {
      ASSERT_TRUE(std::holds_alternative<protocol::EntryMetadata>(item.outcome)) << item.path;
      const auto& metadata = std::get<protocol::EntryMetadata>(item.outcome);
      if (item.path.ends_with(".txt")) {
        EXPECT_EQ(metadata.kind, 2);
        EXPECT_TRUE(metadata.value11.has_value()) << "regular files carry their hash";
        EXPECT_TRUE(std::holds_alternative<protocol::EntryMetadata::WindowsPermissions>(metadata.permissions));
      }
      visited.push_back(item.path.substr(folder.path.size()));
    }
  EXPECT_EQ(visited, (std::vector<std::string>{"", "\\a.txt", "\\b", "\\b\\inner.txt"}));

  auto missing = MakeWalkEngine(folder.Child("absent"), options, nullptr);
  auto failure = missing->Start();
  ASSERT_TRUE(failure);
  ASSERT_TRUE(std::holds_alternative<WalkFailure>(failure->outcome));
  EXPECT_EQ(std::get<WalkFailure>(failure->outcome).kind, WalkFailure::Kind::kDoesNotExist);
}

TEST(TreeWindows, APrefetchDirectoryGivesItsEntriesWithWindowsAttributes) {
  Folder folder;
  WriteFile(folder.Child("data.bin"), "12345");
  ASSERT_FALSE(MakeDirectory(folder.Child("sub")));
  auto context = MakePrefetchContext(nullptr);
  auto opened = OpenPrefetchDirectory(folder.path, *context);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PrefetchDirectory>>(opened));
  auto& directory = *std::get<std::unique_ptr<PrefetchDirectory>>(opened);
  std::deque<std::string> below;
  std::map<std::string, protocol::EntryMetadata> entries;
  while (auto entry = directory.Next(below)) {
    auto* metadata = std::get_if<protocol::WalkDirectoryEntry::Metadata>(&entry->info);
    ASSERT_TRUE(metadata) << entry->name;
    entries[entry->name] = metadata->value;
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["data.bin"].kind, 2);
  EXPECT_EQ(entries["data.bin"].value8, 5u);
  EXPECT_EQ(entries["sub"].kind, 1);
  EXPECT_FALSE(entries["sub"].value8) << "only regular files carry a size";
  EXPECT_TRUE(std::holds_alternative<protocol::EntryMetadata::WindowsPermissions>(entries["sub"].permissions));
  EXPECT_EQ(below, std::deque<std::string>{folder.Child("sub")});

  auto missing = OpenPrefetchDirectory(folder.Child("absent"), *context);
  ASSERT_TRUE(std::holds_alternative<IoFailure>(missing));
  EXPECT_TRUE(std::holds_alternative<protocol::EntryFailure::Case1>(EntryFailureOf(std::get<IoFailure>(missing)).kind))
      << "a missing directory is not found";
}

// A tar archive of `entries` (name, content; a name ending in "/" is a directory), written by libarchive.
void WriteTar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename_w(writer, Wide(NativePath(path)).c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    const bool directory = name.ends_with('/');
    archive_entry_set_filetype(entry, directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, directory ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    if (!directory) archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// A ustar archive of one regular file named `name` byte for byte: libarchive's own writer would turn
// a backslash in the name into a slash on Windows.
void WriteRawTar(const std::string& path, const std::string& name, const std::string& content) {
  std::string header(512, '\0');
  auto field = [&header](std::size_t at, const std::string& value) { header.replace(at, value.size(), value); };
  auto octal = [](std::size_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*o", width - 1, static_cast<unsigned>(value));
    return std::string(text);
  };
  field(0, name);
  field(100, octal(0644, 8));
  field(108, octal(0, 8));
  field(116, octal(0, 8));
  field(124, octal(content.size(), 12));
  field(136, octal(0, 12));
  field(148, std::string(8, ' '));
  header[156] = '0';
  field(257, std::string("ustar\0", 6));
  field(263, "00");
  unsigned sum = 0;
  for (unsigned char byte : header) sum += byte;
  field(148, octal(sum, 7) + std::string(1, '\0'));
  std::string body = content + std::string((512 - content.size() % 512) % 512, '\0');
  WriteFile(path, header + body + std::string(1024, '\0'));
}

TEST(TreeWindows, ExtractionWritesBelowTheTargetAndRefusesEscapes) {
  Folder folder;
  WriteTar(folder.Child("good.tar"), {{"top/", ""}, {"top/one.txt", "one"}, {"two.txt", "two"}});
  auto done = ExtractArchive(folder.Child("good.tar"), folder.Child("out"));
  EXPECT_EQ(done.kind, ExtractOutcome::Kind::kSuccessful) << done.text;
  EXPECT_EQ(NamesIn(folder.Child("out")), (std::vector<std::string>{"top", "two.txt"}));
  EXPECT_EQ(NamesIn(folder.Child("out\\top")), std::vector<std::string>{"one.txt"});

  WriteRawTar(folder.Child("raw.tar"), "raw.txt", "raw");
  EXPECT_EQ(ExtractArchive(folder.Child("raw.tar"), folder.Child("jail\\inner")).kind, ExtractOutcome::Kind::kSuccessful);
  EXPECT_TRUE(Exists(folder.Child("jail\\inner\\raw.txt")));
  for (const std::string escape : {"../escaped.txt", "..\\escaped.txt", "inner\\..\\..\\escaped.txt", "C:escaped.txt",
                                   "/escaped.txt", "\\escaped.txt"}) {
    WriteRawTar(folder.Child("bad.tar"), escape, "bad");
    auto refused = ExtractArchive(folder.Child("bad.tar"), folder.Child("jail\\inner"));
    EXPECT_EQ(refused.kind, ExtractOutcome::Kind::kOther) << escape;
    EXPECT_TRUE(refused.text.find("outside the target directory") != std::string::npos) << escape << ": " << refused.text;
    EXPECT_FALSE(Exists(folder.Child("jail\\escaped.txt"))) << escape;
  }
  EXPECT_EQ(ExtractArchive(folder.Child("absent.tar"), folder.Child("out")).kind, ExtractOutcome::Kind::kArchiveDoesNotExist);
  WriteFile(folder.Child("notes.rar"), "x");
  EXPECT_EQ(ExtractArchive(folder.Child("notes.rar"), folder.Child("out")).kind, ExtractOutcome::Kind::kUnsupportedFormat);
}

}  // namespace
}  // namespace ombrix::service::tree
