/*
 * Holds the parts of the HTTP interface that do not depend on a transport: header lookup, text
 * decoding and the coroutine wrapper send. The wrapper moves a blocking execute to another
 * dispatcher and links the calling job's cancellation to a stop source.
 */
#include "applib/http/http_client.h"

#include <strings.h>

#include "applib/text/charset.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::network {

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::string HttpResponse::text() const {
  const auto contentType = header("Content-Type");
  return app::text::decodeCharset(body, contentType ? app::text::charsetOf(*contentType) : std::nullopt);
}

// Providers without configurable clients inherit this refusal.
std::unique_ptr<HttpClient> HttpClientProvider::httpClient(const std::function<void(HttpClientSettings&)>&) {
  throw quill::util::UnsupportedOperationException("This HTTP client provider makes no configured clients");
}

quill::runtime::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  auto stop = std::make_shared<std::stop_source>();
  const quill::runtime::Context context = co_await quill::runtime::CurrentContext();
  quill::runtime::Disposable registration;
  // The callback shares ownership of the stop source, so it stays valid however long the job keeps
  // it.
  if (context.job()) registration = context.job()->InvokeOnCancelling([stop](std::exception_ptr) { stop->request_stop(); });
  const quill::runtime::Context blocking(
      std::shared_ptr<quill::runtime::ContextElement>(quill::runtime::dispatchers::Blocking()));
  auto response = co_await quill::runtime::WithContext(blocking, [&]() -> quill::runtime::Task<HttpResponse> {
    // request lives in send's coroutine frame, so the reference holds until execute returns; the
    // client itself must outlive the task.
    co_return execute(request, stop->get_token());
  });
  registration.Dispose();
  co_return response;
}

}  // namespace app::daemon::network
