#pragma once
// Windows path rules over UTF-16 text: prefixes (drive, UNC, verbatim and device forms), components,
// the file name and its extension, joining, and the removal of a verbatim prefix.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::windows {

enum class PrefixKind { kNone, kVerbatim, kVerbatimUnc, kVerbatimDisk, kDevice, kUnc, kDisk };

struct PathPrefix {
  PrefixKind kind = PrefixKind::kNone;
  std::size_t length = 0;           // units of the path the prefix takes
  std::u16string_view first, second;  // server and share, the drive ("C:"), or the verbatim name
};

PathPrefix PrefixOf(std::u16string_view path);
bool IsSeparator(char16_t unit);

// The number of components: the prefix, the root separator, a leading ".", each ".." and each name
// ("." elsewhere and empty names add nothing).
std::size_t ComponentCount(std::u16string_view path);
// The last name, unless the path ends in ".." or has no name.
std::optional<std::u16string_view> FileNameOf(std::u16string_view path);
// A "." that is not the name's first character; ".." has none.
bool HasExtension(std::u16string_view file_name);
// The name before its last ".", or the whole name when it has no extension.
std::u16string_view StemOf(std::u16string_view file_name);
// A drive or UNC prefix with a root, or a verbatim or device prefix.
bool IsAbsolute(std::u16string_view path);
// `base` joined with `tail`; a `tail` with a prefix replaces `base`, one with only a root keeps
// `base`'s prefix.
std::u16string JoinPath(std::u16string_view base, std::u16string_view tail);
// The parent of `path`, if it has one (the path without its last component).
std::optional<std::u16string> ParentOf(std::u16string_view path);

// \\?\UNC\srv\pub\a becomes \\srv\pub\a, \\?\C:\a becomes C:\a; other paths are copied unchanged.
std::u16string StripVerbatimPrefix(std::u16string_view path);

}  // namespace ombrix::windows
