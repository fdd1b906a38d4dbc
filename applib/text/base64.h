#pragma once
// Base64 text to bytes.

#include <string>
#include <string_view>

namespace app::text {

// Standard RFC 4648 Base64: padding may be left out, but when present it is complete and last.
// Anything else, a line break included, fails with IllegalArgumentException.
std::string decodeBase64(std::string_view text);

}  // namespace app::text
