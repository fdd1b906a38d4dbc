#include "daemon/endpoints/runtime/server/json_funcs.h"

namespace app::daemon::endpoints::runtime::server {

std::string JsonFuncs::bodyText(const Call& call) {
  std::optional<std::string> charset;
  const auto header = call.request().find(http::field::content_type);
  if (header != call.request().end()) {
    const std::string value(header->value());
    try {
      charset = ContentTypeCharset(value);
    } catch (const MediaTypeParseException&) {
      throw BadRequestException("Illegal Content-Type format: " + value, std::current_exception());
    }
  }
  return DecodeCharset(call.request().body(), charset);
}

}  // namespace app::daemon::endpoints::runtime::server
