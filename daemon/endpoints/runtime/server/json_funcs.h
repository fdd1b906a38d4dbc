#pragma once
// JSON bodies of REST calls. The server reads the whole request before the route runs, so these only
// decode and encode.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/server/call.h"
#include "daemon/endpoints/runtime/server/status_pages.h"

#include <string>

namespace app::daemon::endpoints::runtime::server {

struct JsonFuncs {
  // The request body as T: charset from the Content-Type (UTF-8 by default), whatever the media type.
  // A Content-Type that does not parse fails with BadRequestException before the body is looked at.
  template <class T>
  static T receiveJson(const Call& call, const shared::Json& json = shared::JsonFuncs::apiJson()) {
    return json.decode<T>(bodyText(call));
  }

  // 200, "application/json", the value's compact JSON text.
  template <class T>
  static void respondJson(Call& call, http::status status, const T& value, const shared::Json& json = shared::JsonFuncs::apiJson()) {
    respondJsonText(call, status, json.encode(value));
  }
  // An answer whose JSON text is already made.
  static void respondJsonText(Call& call, http::status status, std::string text) {
    call.respond(status, "application/json", std::move(text));
  }

  static std::string bodyText(const Call& call);
};

}  // namespace app::daemon::endpoints::runtime::server
