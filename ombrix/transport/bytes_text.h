#pragma once
// The text form of transferred bytes in log fields: quoted, escaped, long payloads summarised.

#include <string>
#include <string_view>

namespace ombrix::transport {

std::string FormatBytesForLog(std::string_view bytes);

}  // namespace ombrix::transport
