#pragma once
// Outbound HTTP clients. A provider hands out a new client for each operation; the caller owns it,
// sends the operation's few requests through it and closes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/runtime/fwd.h"

namespace app::daemon::network {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any letter case).
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// Takes the body of an answer as it arrives instead of the response keeping it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The status and headers of an answer, before its body. True: the body goes to onData and is never
  // retried once taken; false: the response keeps it, up to keptBodyLimit bytes (the rest is not read).
  virtual bool onHeaders(int status, const Headers& headers, const std::stop_token& stop) = 0;
  // Called on the transfer's thread; `stop` is the request's cancellation.
  virtual void onData(std::string_view bytes, const std::stop_token& stop) = 0;
  virtual size_t keptBodyLimit() const { return 64 * 1024; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};
  // A request time-out of the request's own, in place of the client's.
  std::optional<std::chrono::milliseconds> timeout{};
  std::shared_ptr<BodySink> sink{};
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
// No data arrived on an open connection for longer than the socket time-out: not retried by default.
QUILL_DECLARE_ERROR(SocketTimeoutException, Error);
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

struct HttpClientSettings;

class HttpClientProvider {
 public:
  virtual ~HttpClientProvider() = default;
  virtual std::unique_ptr<HttpClient> httpClient() = 0;
  // A client of this provider's settings as `configure` changes them.
  // UnsupportedOperationException unless the provider overrides it.
  virtual std::unique_ptr<HttpClient> httpClient(const std::function<void(HttpClientSettings&)>& configure);
};

}  // namespace app::daemon::network
