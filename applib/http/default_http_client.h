#pragma once
// The daemon's client for its outbound HTTPS calls to the cloud services (libcurl):
//  - trust: the default roots plus the operating system's certificates; a provider reads them once, on
//    its first client, and its clients share that store (reading them costs tens of milliseconds);
//  - User-Agent "Velmora Daemon / <version> (<OS>; <arch>)" unless the request sets its own;
//  - connect time-out 5 s, request time-out 15 s, no read time-out;
//  - up to 3 retries of 5xx answers and of transport failures (not of time-outs or cancellations),
//    waiting min(500 ms * 2^(n-1), 10 s) plus 0..499 ms, or longer when Retry-After says so;
//    a client may be made with its own retry rules, growth factor and time-outs;
//  - redirects followed, but never from https to http, and Authorization and cookies are dropped
//    once a redirect leaves the request's origin;
//  - every status is an answer; nothing is logged and no cookie store is kept.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "applib/http/http_client.h"
#include "applib/network/os_certificates.h"

namespace app::daemon::network {

struct HttpClientSettings {
  std::string userAgent;
  std::chrono::milliseconds connectTimeout{5000};
  // The whole exchange, redirects included; none: no limit.
  std::optional<std::chrono::milliseconds> requestTimeout{std::chrono::milliseconds(15000)};
  // The longest time without data on a connection (checked about once a second); none: no limit.
  std::optional<std::chrono::milliseconds> socketTimeout{};
  int maxRetries = 3;
  std::chrono::milliseconds baseRetryDelay{500};
  std::chrono::milliseconds maxRetryDelay{10000};
  double backoffFactor = 2.0;
  // Which final answers and which failures without an answer are retried while retries remain; the
  // defaults retry 5xx answers and HttpConnectionException. A cancellation is never retried.
  std::function<bool(const HttpResponse&)> retryOnResponse;
  std::function<bool(const std::exception_ptr&)> retryOnFailure;
  int maxRedirects = 20;
  long maxConnections = 1000;
  long maxConnectionsPerHost = 100;
  app::network::TrustSources trust;
  // Waits between retries; throws the runtime's CancellationException when stopped.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
  // A random number of milliseconds from 0 to 499.
  std::function<int64_t()> jitter;
};

// The wait before retry number `retry` (1-based): min(base * factor^(retry-1), max) + jitter (the
// fraction dropped), or the Retry-After seconds when the failed answer gave a whole number that is longer.
std::chrono::milliseconds retryDelay(const HttpClientSettings& settings, int retry,
                                     const std::optional<std::string>& retryAfter, int64_t jitter);

// A client whose trust is read from `settings.trust` now.
std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientSettings settings);
// A client that verifies with `trust` (none: libcurl's own default trust).
std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientSettings settings, std::shared_ptr<app::network::TrustManager> trust);

class DefaultHttpClientProvider final : public HttpClientProvider {
 public:
  // `daemonVersion` is the daemon's own version text; the moniker is "Velmora Daemon / " + it.
  explicit DefaultHttpClientProvider(std::string daemonVersion);
  explicit DefaultHttpClientProvider(HttpClientSettings settings) : settings_(std::move(settings)) {}

  static HttpClientSettings defaultSettings(const std::string& daemonVersion);
  std::unique_ptr<HttpClient> httpClient() override;
  std::unique_ptr<HttpClient> httpClient(const std::function<void(HttpClientSettings&)>& configure) override;

 private:
  const std::shared_ptr<app::network::TrustManager>& trust();

  HttpClientSettings settings_;
  std::once_flag trustRead_;
  std::shared_ptr<app::network::TrustManager> trust_;
};

}  // namespace app::daemon::network
