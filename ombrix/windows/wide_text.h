#pragma once
// UTF-16 text as the Windows calls take it. An OS string is kept as UTF-16 code units, which may hold
// unpaired surrogates; conversions to UTF-8 write U+FFFD for those, conversions from UTF-8 keep every
// character.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::windows {

std::u16string Utf16Of(std::string_view utf8);
// U+FFFD in place of each unpaired surrogate.
std::string LossyUtf8Of(std::u16string_view text);
// None when the text holds an unpaired surrogate.
std::optional<std::string> StrictUtf8Of(std::u16string_view text);

// ASCII-only folding: A to Z become a to z, every other unit stays.
char16_t AsciiLower(char16_t unit);
std::u16string AsciiLower(std::u16string_view text);
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace ombrix::windows
