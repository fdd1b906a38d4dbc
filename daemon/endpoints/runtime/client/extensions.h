#pragma once
// Client side of a REST call to the local API: JSON bodies, success statuses, one failure type.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/shared/failures.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace app::daemon::endpoints::runtime::client {

namespace http = boost::beast::http;
using ClientRequest = http::request<http::string_body>;
using ClientResponse = http::response<http::string_body>;

struct ExtensionsFuncs {
  // Content-Type "application/json" and the value's compact JSON text as the body.
  template <class T>
  static void setJsonBody(ClientRequest& request, const T& value, const shared::Json& json = shared::JsonFuncs::apiJson()) {
    request.body() = json.encode(value);
    request.set(http::field::content_type, "application/json");
    request.prepare_payload();
  }

  // DaemonRequestException with the status and the body text unless the status is 200 to 299.
  static void throwOnError(const ClientResponse& response);

  template <class T>
  static T jsonBody(const ClientResponse& response, const shared::Json& json = shared::JsonFuncs::apiJson()) {
    return json.decode<T>(bodyText(response));
  }

  // The body decoded with the charset of the answer's Content-Type, UTF-8 when it names none.
  static std::string bodyText(const ClientResponse& response);
};

}  // namespace app::daemon::endpoints::runtime::client
