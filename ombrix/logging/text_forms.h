#pragma once
// Text forms used in log fields and error messages.

#include <string>
#include <string_view>

namespace ombrix::logging {

// The debug form of a text or path: between double quotes; backslash and double quote get a backslash;
// tab, carriage return, line feed and NUL are \t \r \n \0; other control, non-printable and combining
// characters are \u{hex}; each byte that is not valid UTF-8 is \xHH.
std::string DebugQuote(std::string_view text);

// A message field's text: bell, backspace, form feed, escape and delete as \x07 \x08 \x0c \x1b \x7f,
// C1 controls as \u{hex}; everything else (tab and line feed included) unchanged.
std::string EscapeMessage(std::string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string LossyUtf8(std::string_view bytes);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The text of an operating-system error: its description, " (os error ", the number and ")".
std::string OsErrorText(int error_number);

}  // namespace ombrix::logging
