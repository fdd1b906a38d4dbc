#pragma once
// Outbound HTTP clients. A provider hands out a new client for each operation; the caller owns it,
// sends the operation's few requests through it and closes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::network {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any letter case).
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};
  // A request time-out of the request's own, in place of the client's.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct HttpResponse {
  int status = 0;
  Headers headers{};
  std::string body{};
  std::string url{};  // after redirects

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
  // The body as UTF-8 text, read in the charset that the answer's Content-Type names (UTF-8 when it
  // names none it knows).
  std::string text() const;
};

using quill::util::Error;
// A transport failure (refused, reset, TLS handshake, name resolution): retried.
QUILL_DECLARE_ERROR(HttpConnectionException, Error);
// Opening the connection took longer than the connect time-out: not retried.
QUILL_DECLARE_ERROR(ConnectTimeoutException, Error);
// Sending the request and receiving its answer took longer than the request time-out: not retried.
QUILL_DECLARE_ERROR(HttpRequestTimeoutException, Error);
// A redirect that is not followed: from https to another scheme, to an unsupported scheme, too many.
QUILL_DECLARE_ERROR(HttpRedirectException, Error);

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Blocks until the final answer; a stop request aborts with the runtime's CancellationException.
  virtual HttpResponse execute(const HttpRequest& request, std::stop_token stop = {}) = 0;
  virtual void close() {}

  // Runs `execute` on the runtime's pool for blocking work; cancelling the calling task aborts the
  // transfer and any wait between retries.
  quill::runtime::Task<HttpResponse> send(HttpRequest request);
};

class HttpClientProvider {
 public:
  virtual ~HttpClientProvider() = default;
  virtual std::unique_ptr<HttpClient> httpClient() = 0;
};

}  // namespace app::daemon::network
