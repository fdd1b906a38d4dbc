#pragma once
// Text helpers of the deploy engine: lengths and cuts counted in UTF-16 code units (the unit the remote
// side's limits are given in), trimming of Unicode white space, and the UTF-16LE and Base64 forms that
// PowerShell's -EncodedCommand takes.

#include <cstddef>
#include <string>
#include <string_view>

namespace app::daemon::ssh::deploy {

// The number of UTF-16 code units of the UTF-8 text.
size_t utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 code units that ends on a whole character: a character
// outside the Basic Multilingual Plane is never cut in two, so the prefix may be one unit shorter.
std::string_view utf16Prefix(std::string_view utf8, size_t units);
// Removes Unicode white space (the no-break spaces included) at both ends.
std::string_view trimUnicode(std::string_view utf8);
bool isBlankUnicode(std::string_view utf8);
// UTF-16LE bytes without a byte-order mark, and back.
std::string toUtf16Le(std::string_view utf8);
std::string fromUtf16(std::string_view bytes, bool bigEndian);
// RFC 4648 Base64 with padding and no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace app::daemon::ssh::deploy
