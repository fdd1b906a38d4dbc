#pragma once
// Text in the few charsets that HTTP peers name: UTF-8, ISO-8859-1 and US-ASCII.

#include <optional>
#include <string>
#include <string_view>

namespace app::text {

// The canonical name ("UTF-8", "ISO-8859-1", "US-ASCII") of a charset name in any letter case and
// its usual aliases; none for any other charset.
std::optional<std::string> knownCharset(std::string name);

// The known charset that a Content-Type value names in its parameters; none when it names none, an
// unknown one, or does not parse.
std::optional<std::string> charsetOf(std::string_view contentType);

// `bytes` in `charset` (none: UTF-8) as UTF-8 text; a byte outside US-ASCII becomes '?'.
std::string decodeCharset(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace app::text
