#pragma once
// Windows file metadata as the agent reports it: the kind from the attribute bits, the times from
// FILETIME values, the access rights, the file identity and the protocol's FileInfo; the drive roots
// from the logical-drive mask; the choices of link creation, deletion and attribute change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeDevice = 0x40;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseNameSurrogate = 0x20000000;
inline constexpr std::uint32_t kAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kAllAccessWithoutWrite = 0x000D00E9;
inline constexpr std::uint32_t kChangeableAttributes = 0x27;
// FILETIME intervals (100 ns) from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ull;

struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const UnixTime&) const = default;
};

// None for a time before 1970.
std::optional<UnixTime> UnixTimeOf(std::uint64_t file_time);
// The FILETIME of a requested time; the text "Too large timestamp for <which> time: ..." when the
// seconds are negative or it overflows.
std::variant<std::uint64_t, std::string> FileTimeOf(const UnixTime& time, std::string_view which);

enum class WinKind { kSymlink, kDirectory, kOther, kRegular };

// Tested in this order: reparse point, directory, device, else a regular file.
WinKind KindOfAttributes(std::uint32_t attributes);
std::uint32_t AccessRightsOf(std::uint32_t attributes);

struct WindowsFileId {
  std::uint32_t volume_serial_number = 0, file_index_high = 0, file_index_low = 0;
  bool operator==(const WindowsFileId&) const = default;
};

// What GetFileInformationByHandle tells, with a link's target when it was read.
struct WinFileInfo {
  WinKind kind = WinKind::kRegular;
  std::uint64_t size = 0;  // regular files only
  std::optional<std::u16string> link_target;
  std::optional<UnixTime> last_access_time, creation_time, last_write_time;
  WindowsFileId identity;
  std::uint32_t file_attributes = 0;
};

struct HandleInformation {
  std::uint32_t attributes = 0;
  std::uint64_t creation = 0, last_access = 0, last_write = 0;
  std::uint32_t volume_serial_number = 0, index_high = 0, index_low = 0;
  std::uint32_t size_high = 0, size_low = 0;
};

WinFileInfo WinFileInfoOf(const HandleInformation& information, std::optional<std::u16string> link_target);

// "C:\" and so on for each bit of the logical-drive mask, A first.
std::vector<std::string> RootDirectoriesOf(std::uint32_t drive_mask);

// The open flags of a metadata read by symlink policy (0 the link itself, 1 the link with its
// target read, anything else followed), and whether the target is read.
struct MetadataOpen {
  std::uint32_t flags;
  bool read_target;
};
MetadataOpen MetadataOpenOf(std::int32_t symlink_policy);

// A directory, or a directory link or junction: removed as a directory.
bool IsDirectoryReparse(std::uint32_t attributes, std::uint32_t reparse_tag);
// A link whose target (as read, following links) is a directory that is not itself a link.
bool MakesDirectoryLink(std::optional<std::uint32_t> target_attributes, std::uint32_t target_reparse_tag);

enum class Removal { kTree, kEmptyDirectory, kLinkAsDirectory, kLinkAsFile, kFile };
// The removal of an entry of `kind`; `link_attributes` and `link_tag` are a link's own metadata.
Removal RemovalOf(WinKind kind, bool recursive, std::uint32_t link_attributes = 0, std::uint32_t link_tag = 0);

// The attributes after a change: the changeable bits from `requested`, the rest as they are.
std::uint32_t ChangedAttributes(std::uint32_t current, std::uint32_t requested);

// A link's target text: forward slashes become backslashes.
std::u16string LinkTargetText(std::u16string target);
// Where the link kind is looked up: the target when absolute, else beside the link.
std::u16string LinkProbePath(const std::u16string& target_text, const std::u16string& link_path);

// The messages of the path failures of the Windows file operations.
namespace messages {
inline constexpr std::string_view kCreateLink = "Failed to create a symbolic link";
inline constexpr std::string_view kDetectType = "Error during detecion of file type";
inline constexpr std::string_view kDeleteDirectory = "Failed to delete a directory";
inline constexpr std::string_view kStatLink = "Failed to stat a symlink";
inline constexpr std::string_view kDeleteLink = "Failed to delete a symlink";
inline constexpr std::string_view kDeleteFile = "Failed to delete a file";
inline constexpr std::string_view kChangeAttributes = "Failed to change attributes";
inline constexpr std::string_view kSameFile = "Failed to get file info";
inline constexpr std::string_view kFileStore = "Failed to resolve file store";
}  // namespace messages

// What Windows refuses: local sockets, virtual sockets and the interruption of a child.
inline constexpr std::string_view kUnixSocketsRefused = "unix sockets are not supported on Windows";
inline constexpr std::string_view kVirtualSocketsRefused = "Virtual sockets are not supported on this platform";
inline constexpr std::string_view kInterruptRefused = "Process interruption is not implemented on Windows yet";

// A path that holds a NUL cannot name a file: refused before any call.
bool HoldsNul(std::u16string_view path);

inline constexpr std::uint32_t kSymlinkReparseTag = 0xA000000C, kMountPointReparseTag = 0xA0000003;
inline constexpr std::uint32_t kErrorInvalidReparseData = 4392;
// The target that a symbolic link's or mount point's reparse data (the bytes FSCTL_GET_REPARSE_POINT
// returned) names: its print name, else its substitute name. A name that reaches past the returned
// bytes, or data too short for its header, fails with ERROR_INVALID_REPARSE_DATA; another tag is
// unsupported.
std::variant<std::u16string, WindowsFailure> LinkTargetOfReparseData(std::string_view data);

}  // namespace ombrix::windows
