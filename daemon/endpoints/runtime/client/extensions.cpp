#include "daemon/endpoints/runtime/client/extensions.h"

#include "daemon/endpoints/runtime/server/status_pages.h"

namespace app::daemon::endpoints::runtime::client {

std::string ExtensionsFuncs::bodyText(const ClientResponse& response) {
  std::optional<std::string> charset;
  if (const auto header = response.find(http::field::content_type); header != response.end()) {
    try {
      charset = server::ContentTypeCharset(std::string(header->value()));
    } catch (const server::MediaTypeParseException&) {
      // An answer's unreadable Content-Type leaves the body as UTF-8.
    }
  }
  return server::DecodeCharset(response.body(), charset);
}

void ExtensionsFuncs::throwOnError(const ClientResponse& response) {
  const int status = response.result_int();
  if (status >= 200 && status <= 299) return;
  throw shared::DaemonRequestException(status, bodyText(response));
}

}  // namespace app::daemon::endpoints::runtime::client
