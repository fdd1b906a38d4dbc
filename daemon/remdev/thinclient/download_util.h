#pragma once
// Fetching one file over HTTP(S) into a local path: a new client per call with the download retry
// rules (5 retries, waits of 500 ms x 1.5^(n-1) up to 60 s plus 0..499 ms, Retry-After of 31 s or more
// ends the retries) and time-outs (connect 10 s, 30 s without data, no overall limit). A successful
// body streams into the file; on any failure the file is removed and the failure is reported as a
// FrontendDownloadException kind.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "applib/http/default_http_client.h"
#include "applib/uri/uri.h"
#include "kernel/runtime/task.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {

using app::daemon::network::HttpClient;
using app::daemon::network::HttpClientProvider;
using app::daemon::network::HttpClientSettings;
using app::daemon::network::HttpResponse;

// Bytes written so far and the announced total, if any.
using ProgressCallback = std::function<quill::runtime::Task<void>(int64_t bytes, std::optional<int64_t> total)>;

// Sees each piece of a successful body right after it was written, on the transfer's thread.
using BodyObserver = std::function<void(std::string_view bytes, const std::stop_token& stop)>;
quill::runtime::Task<void> downloadToFile(HttpClientProvider& provider, app::uri::Uri uri, std::filesystem::path target,
                                          ProgressCallback progress, BodyObserver observer = nullptr);
quill::runtime::Task<void> downloadToFile(HttpClientProvider& provider, app::uri::Uri uri, std::filesystem::path target);
quill::runtime::Task<void> downloadToFile(HttpClient& client, std::string url, std::filesystem::path target,
                                          ProgressCallback progress, BodyObserver observer = nullptr);

// The provider's client with the download retries and time-outs in place of its own.
std::unique_ptr<HttpClient> vrzcDownloader(HttpClientProvider& provider);
void installDownloadRetries(HttpClientSettings& settings);
bool isRetryableDownloadStatus(int status);
bool isRetryableDownloadResponse(const HttpResponse& response);

std::exception_ptr toDownloadException(int status, const std::string& url);
// A time-out or another input/output failure becomes a download failure; anything else stays itself.
std::exception_ptr toDownloadException(const std::exception_ptr& cause, const std::string& url);

// The URI with one component replaced (none removes it); the others are re-encoded from their decoded form.
app::uri::Uri withFragment(const app::uri::Uri& uri, const std::optional<std::string>& fragment);
app::uri::Uri withPath(const app::uri::Uri& uri, const std::optional<std::string>& path);
app::uri::Uri withQuery(const app::uri::Uri& uri, const std::optional<std::string>& query);
// The text after the last "/" of the URI's path; empty without a path.
std::string lastPathSegment(const app::uri::Uri& uri);

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
