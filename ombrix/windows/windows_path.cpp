#include "ombrix/windows/windows_path.h"

namespace ombrix::windows {

namespace {

bool IsLetter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }

// The text up to the next separator of `separators` (backslash only for verbatim forms).
std::u16string_view NextPart(std::u16string_view text, bool backslash_only) {
  std::size_t end = 0;
  while (end < text.size() && !(backslash_only ? text[end] == u'\\' : IsSeparator(text[end]))) ++end;
  return text.substr(0, end);
}

// Server and share after a UNC start; the prefix length counts from `start`.
PathPrefix UncPrefix(std::u16string_view path, std::size_t start, PrefixKind kind, bool backslash_only) {
  PathPrefix prefix;
  prefix.kind = kind;
  auto rest = path.substr(start);
  prefix.first = NextPart(rest, backslash_only);
  std::size_t length = start + prefix.first.size();
  if (length < path.size()) {
    prefix.second = NextPart(path.substr(length + 1), backslash_only);
    length += 1 + prefix.second.size();
  }
  prefix.length = length;
  return prefix;
}

}  // namespace

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

PathPrefix PrefixOf(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\")) {
    auto rest = path.substr(4);
    if (rest.starts_with(u"UNC\\")) return UncPrefix(path, 8, PrefixKind::kVerbatimUnc, true);
    if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == u':' && (rest.size() == 2 || rest[2] == u'\\'))
      return PathPrefix{PrefixKind::kVerbatimDisk, 6, rest.substr(0, 2), {}};
    auto name = NextPart(rest, true);
    return PathPrefix{PrefixKind::kVerbatim, 4 + name.size(), name, {}};
  }
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == u'.' && IsSeparator(path[3])) {
    auto name = NextPart(path.substr(4), false);
    return PathPrefix{PrefixKind::kDevice, 4 + name.size(), name, {}};
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    return UncPrefix(path, 2, PrefixKind::kUnc, false);
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') return PathPrefix{PrefixKind::kDisk, 2, path.substr(0, 2), {}};
  return {};
}

bool IsAbsolute(std::u16string_view path) {
  auto prefix = PrefixOf(path);
  switch (prefix.kind) {
    case PrefixKind::kNone: return false;
    case PrefixKind::kDisk: return path.size() > 2 && IsSeparator(path[2]);
    case PrefixKind::kUnc: return true;
    default: return true;
  }
}

std::size_t ComponentCount(std::u16string_view path) {
  auto prefix = PrefixOf(path);
  std::size_t count = prefix.kind == PrefixKind::kNone ? 0 : 1;
  auto rest = path.substr(prefix.length);
  const bool rooted = !rest.empty() && IsSeparator(rest[0]);
  if (rooted) ++count;
  bool first = true;
  while (!rest.empty()) {
    while (!rest.empty() && IsSeparator(rest[0])) rest.remove_prefix(1);
    auto name = NextPart(rest, false);
    rest.remove_prefix(name.size());
    if (name.empty()) continue;
    if (name == u"." && !(first && !rooted && prefix.kind == PrefixKind::kNone)) continue;
    first = false;
    ++count;
  }
  return count;
}

std::optional<std::u16string_view> FileNameOf(std::u16string_view path) {
  auto rest = path.substr(PrefixOf(path).length);
  std::optional<std::u16string_view> last;
  while (!rest.empty()) {
    while (!rest.empty() && IsSeparator(rest[0])) rest.remove_prefix(1);
    auto name = NextPart(rest, false);
    rest.remove_prefix(name.size());
    if (!name.empty() && name != u".") last = name;
  }
  if (last && *last == u"..") return std::nullopt;
  return last;
}

bool HasExtension(std::u16string_view file_name) {
  if (file_name == u"..") return false;
  auto dot = file_name.rfind(u'.');
  return dot != std::u16string_view::npos && dot != 0;
}

std::u16string_view StemOf(std::u16string_view file_name) {
  if (!HasExtension(file_name)) return file_name;
  return file_name.substr(0, file_name.rfind(u'.'));
}

std::u16string JoinPath(std::u16string_view base, std::u16string_view tail) {
  if (base.empty()) return std::u16string(tail);
  auto tail_prefix = PrefixOf(tail);
  if (tail_prefix.kind != PrefixKind::kNone) return std::u16string(tail);
  if (!tail.empty() && IsSeparator(tail[0])) return std::u16string(base.substr(0, PrefixOf(base).length)) + std::u16string(tail);
  std::u16string joined(base);
  if (!IsSeparator(joined.back()) && !(PrefixOf(base).kind == PrefixKind::kDisk && base.size() == 2)) joined += u'\\';
  return joined + std::u16string(tail);
}

std::optional<std::u16string> ParentOf(std::u16string_view path) {
  const std::size_t prefix_length = PrefixOf(path).length;
  const bool rooted = prefix_length < path.size() && IsSeparator(path[prefix_length]);
  const std::size_t root_end = prefix_length + (rooted ? 1 : 0);
  std::size_t end = path.size();
  while (end > root_end && IsSeparator(path[end - 1])) --end;
  if (end == root_end) return std::nullopt;
  std::size_t start = end;
  while (start > root_end && !IsSeparator(path[start - 1])) --start;
  while (start > root_end && IsSeparator(path[start - 1])) --start;
  return std::u16string(path.substr(0, start));
}

std::u16string StripVerbatimPrefix(std::u16string_view path) {
  auto prefix = PrefixOf(path);
  auto rest = path.substr(prefix.length);
  switch (prefix.kind) {
    case PrefixKind::kVerbatimUnc: {
      std::u16string out = u"\\\\" + std::u16string(prefix.first) + u"\\" + std::u16string(prefix.second);
      return out + (rest.empty() ? std::u16string(u"\\") : std::u16string(rest));
    }
    case PrefixKind::kVerbatimDisk: return std::u16string(prefix.first) + std::u16string(rest);
    // A volume or other name after \\?\ carries no drive or share: without its prefix the rest would
    // name a file on the current drive, so the path stays as it is.
    case PrefixKind::kVerbatim: return std::u16string(path);
    default: return std::u16string(path);
  }
}

}  // namespace ombrix::windows
