#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace app::daemon::endpoints::runtime::server {

// The most a close frame's reason may hold: 125 bytes of control payload less the 2-byte code.
inline constexpr size_t kMaxCloseReasonBytes = 123;

// `text` cut to whole UTF-8 characters within `limit` bytes; bytes that are not valid UTF-8 become "?".
std::string CutUtf8(std::string_view text, size_t limit = kMaxCloseReasonBytes);

// "ShortTypeName: message" ("null" for a failure without message), cut to a close reason.
std::string CloseMessage(const std::exception_ptr& failure);

}  // namespace app::daemon::endpoints::runtime::server
