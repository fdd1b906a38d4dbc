#pragma once
// Client side of a REST call to the local API: JSON bodies, success statuses, one failure type.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <type_traits>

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

  // Runs one whole call, block() returning a Task: a DaemonRequestException and the caller's own
  // cancellation pass on; every other failure becomes a DaemonRequestException without status and
  // body whose cause is that failure.
  template <class Block>
  static auto handleExceptions(Block block) -> std::invoke_result_t<Block&> {
    using T = typename std::invoke_result_t<Block&>::value_type;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await block();
        co_return;
      } catch (const shared::DaemonRequestException&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      std::optional<T> result;
      try {
        result.emplace(co_await block());
      } catch (const shared::DaemonRequestException&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      if (result) co_return std::move(*result);
    }
    co_await quill::runtime::EnsureActive();  // a cancellation of the caller stays a cancellation
    throw shared::DaemonRequestException(std::nullopt, std::nullopt, failure);
  }
};

}  // namespace app::daemon::endpoints::runtime::client
