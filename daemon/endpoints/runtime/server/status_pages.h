#pragma once
// The HTTP server's own failures and the answers to failures that leave a route.

#include "daemon/endpoints/runtime/server/call.h"
#include "kernel/base/errors.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::endpoints::runtime::server {

// A request the server cannot take (answered 500: it is not an invalid-argument error).
QUILL_DECLARE_ERROR(BadRequestException, quill::util::Error);
// No route for the request (answered 404, this kind exactly).
QUILL_DECLARE_ERROR(NotFoundException, quill::util::Error);
// A media type text that does not parse.
QUILL_DECLARE_ERROR(MediaTypeParseException, quill::util::IllegalArgumentException);

// 409 for a cancellation, 400 for an invalid-argument error, 404 for NotFoundException, else 500.
http::status StatusForFailure(const std::exception_ptr& failure);
// Answers the call with the status of the failure and its text form as a plain-text body.
void RespondWithFailure(Call& call, const std::exception_ptr& failure);

// The charset parameter of a Content-Type value: none when absent or unknown. Throws
// MediaTypeParseException when the value does not parse as a media type.
std::optional<std::string> ContentTypeCharset(std::string_view contentType);
// `bytes` in `charset` (none: UTF-8) as UTF-8 text.
std::string DecodeCharset(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace app::daemon::endpoints::runtime::server
