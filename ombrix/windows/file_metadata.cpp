#include "ombrix/windows/file_metadata.h"

#include <cstring>
#include <limits>

#include "ombrix/windows/windows_path.h"

namespace ombrix::windows {

std::optional<UnixTime> UnixTimeOf(std::uint64_t file_time) {
  if (file_time < kUnixEpochInFileTime) return std::nullopt;
  const std::uint64_t since = file_time - kUnixEpochInFileTime;
  return UnixTime{static_cast<std::int64_t>(since / 10'000'000), static_cast<std::uint32_t>(since % 10'000'000 * 100)};
}

std::variant<std::uint64_t, std::string> FileTimeOf(const UnixTime& time, std::string_view which) {
  auto refused = [&] {
    return "Too large timestamp for " + std::string(which) + " time: " + std::to_string(time.seconds) + "s " +
           std::to_string(time.nanos) + "ns";
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t offset = static_cast<std::int64_t>(kUnixEpochInFileTime) + time.nanos / 100;
  if (time.seconds < 0 || time.seconds > (kMax - offset) / 10'000'000) return refused();
  return static_cast<std::uint64_t>(time.seconds * 10'000'000 + offset);
}

WinKind KindOfAttributes(std::uint32_t attributes) {
  if (attributes & kAttributeReparsePoint) return WinKind::kSymlink;
  if (attributes & kAttributeDirectory) return WinKind::kDirectory;
  if (attributes & kAttributeDevice) return WinKind::kOther;
  return WinKind::kRegular;
}

std::uint32_t AccessRightsOf(std::uint32_t attributes) {
  return attributes & kAttributeReadOnly ? kAllAccessWithoutWrite : kAllAccess;
}

WinFileInfo WinFileInfoOf(const HandleInformation& information, std::optional<std::u16string> link_target) {
  WinFileInfo info;
  info.kind = KindOfAttributes(information.attributes);
  if (info.kind == WinKind::kRegular) info.size = (std::uint64_t{information.size_high} << 32) | information.size_low;
  if (info.kind == WinKind::kSymlink) info.link_target = std::move(link_target);
  info.creation_time = UnixTimeOf(information.creation);
  info.last_access_time = UnixTimeOf(information.last_access);
  info.last_write_time = UnixTimeOf(information.last_write);
  info.identity = {information.volume_serial_number, information.index_high, information.index_low};
  info.file_attributes = information.attributes;
  return info;
}

std::vector<std::string> RootDirectoriesOf(std::uint32_t drive_mask) {
  std::vector<std::string> roots;
  for (int bit = 0; bit < 26; ++bit)
    if (drive_mask & (1u << bit)) roots.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
  return roots;
}

MetadataOpen MetadataOpenOf(std::int32_t symlink_policy) {
  constexpr std::uint32_t kBackupSemantics = 0x02000000, kOpenReparsePoint = 0x00200000;
  switch (symlink_policy) {
    case 0: return {kBackupSemantics | kOpenReparsePoint, false};
    case 1: return {kBackupSemantics | kOpenReparsePoint, true};
    default: return {kBackupSemantics, true};
  }
}

bool IsDirectoryReparse(std::uint32_t attributes, std::uint32_t reparse_tag) {
  return (attributes & kAttributeDirectory) && (attributes & kAttributeReparsePoint) && (reparse_tag & kReparseNameSurrogate);
}

bool MakesDirectoryLink(std::optional<std::uint32_t> target_attributes, std::uint32_t target_reparse_tag) {
  if (!target_attributes || !(*target_attributes & kAttributeDirectory)) return false;
  return !((*target_attributes & kAttributeReparsePoint) && (target_reparse_tag & kReparseNameSurrogate));
}

Removal RemovalOf(WinKind kind, bool recursive, std::uint32_t link_attributes, std::uint32_t link_tag) {
  switch (kind) {
    case WinKind::kDirectory: return recursive ? Removal::kTree : Removal::kEmptyDirectory;
    case WinKind::kSymlink:
      return IsDirectoryReparse(link_attributes, link_tag) ? Removal::kLinkAsDirectory : Removal::kLinkAsFile;
    default: return Removal::kFile;
  }
}

std::uint32_t ChangedAttributes(std::uint32_t current, std::uint32_t requested) {
  return (current & ~kChangeableAttributes) | (requested & kChangeableAttributes);
}

std::u16string LinkTargetText(std::u16string target) {
  for (auto& unit : target)
    if (unit == u'/') unit = u'\\';
  return target;
}

std::u16string LinkProbePath(const std::u16string& target_text, const std::u16string& link_path) {
  if (IsAbsolute(target_text)) return target_text;
  if (auto parent = ParentOf(link_path)) return JoinPath(*parent, target_text);
  return target_text;
}

bool HoldsNul(std::u16string_view path) { return path.find(u'\0') != std::u16string_view::npos; }

namespace {

std::uint32_t LittleEndianAt(std::string_view data, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
  return value;
}

}  // namespace

std::variant<std::u16string, WindowsFailure> LinkTargetOfReparseData(std::string_view data) {
  // tag, data length, reserved, then the substitute and print names' offsets and lengths (bytes).
  constexpr std::size_t kHeader = 16, kSymlinkFlags = 4;
  const auto invalid = WindowsFailure::System(kErrorInvalidReparseData);
  if (data.size() < 4) return invalid;
  const std::uint32_t tag = LittleEndianAt(data, 0, 4);
  std::size_t names_start = kHeader;
  if (tag == kSymlinkReparseTag) {
    names_start += kSymlinkFlags;
  } else if (tag != kMountPointReparseTag) {
    return WindowsFailure::Message("Unsupported reparse point type");
  }
  if (data.size() < names_start) return invalid;
  const std::size_t names_size = data.size() - names_start;
  auto name = [&](std::size_t field) -> std::optional<std::u16string> {
    const std::size_t offset = LittleEndianAt(data, field, 2), length = LittleEndianAt(data, field + 2, 2);
    if (offset % 2 != 0 || length % 2 != 0 || offset > names_size || length > names_size - offset) return std::nullopt;
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), data.data() + names_start + offset, length);
    return text;
  };
  const auto substitute = name(8), print = name(12);
  if (!substitute || !print) return invalid;
  return print->empty() ? *substitute : *print;
}

}  // namespace ombrix::windows
