#include "ombrix/windows/wide_text.h"

#include <cstdint>

#include "kernel/base/utf8.h"

namespace ombrix::windows {

namespace {

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point at `at` (advanced past it); none for an unpaired surrogate (advanced by one unit).
std::optional<char32_t> NextCodePoint(std::u16string_view text, std::size_t& at) {
  const char16_t unit = text[at++];
  if (IsHigh(unit) && at < text.size() && IsLow(text[at])) {
    const char16_t low = text[at++];
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsHigh(unit) || IsLow(unit)) return std::nullopt;
  return unit;
}

}  // namespace

std::u16string Utf16Of(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  quill::util::ForEachUtf16Unit(utf8, [&out](std::uint32_t unit) { out += static_cast<char16_t>(unit); });
  return out;
}

std::string LossyUtf8Of(std::u16string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) quill::util::AppendUtf8(out, NextCodePoint(text, at).value_or(U'\uFFFD'));
  return out;
}

std::optional<std::string> StrictUtf8Of(std::u16string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    auto c = NextCodePoint(text, at);
    if (!c) return std::nullopt;
    quill::util::AppendUtf8(out, *c);
  }
  return out;
}

char16_t AsciiLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

std::u16string AsciiLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& unit : out) unit = AsciiLower(unit);
  return out;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace ombrix::windows
