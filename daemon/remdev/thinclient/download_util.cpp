#include "daemon/remdev/thinclient/download_util.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/downloader_logger.h"
#include "daemon/remdev/thinclient/failure_kinds.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::network::findHeader;
using app::daemon::network::Headers;
using quill::runtime::Task;

struct Report {
  int64_t bytes = 0;
  std::optional<int64_t> total;
};

// Hands progress from the transfer's thread to the calling task in order; the transfer waits while
// the task has not taken the reports before it.
class ProgressBridge {
 public:
  rt::Channel<Report> channel{16};

  void push(Report report, const std::stop_token& stop) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        seen = taken_;
      }
      auto sent = channel.TrySend(report);
      if (sent.IsSuccess()) return;
      if (sent.IsClosed()) throw rt::CancellationException("Download progress is no longer read");
      std::unique_lock lock(mutex_);
      space_.wait(lock, stop, [&] { return taken_ != seen; });
      if (stop.stop_requested()) throw rt::CancellationException("Download was cancelled");
    }
  }
  void took() {
    {
      std::lock_guard lock(mutex_);
      ++taken_;
    }
    space_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any space_;
  uint64_t taken_ = 0;
};

std::optional<int64_t> parseSignedLong(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  size_t at = (*text)[0] == '-' || (*text)[0] == '+' ? 1 : 0;
  if (at == text->size() || text->size() - at > 18) return std::nullopt;
  for (size_t i = at; i < text->size(); ++i) {
    if ((*text)[i] < '0' || (*text)[i] > '9') return std::nullopt;
  }
  return std::stoll(*text);
}

// Writes a 2xx body into the target; other answers stay in the response for the error line.
class FileSink final : public app::daemon::network::BodySink {
 public:
  FileSink(fs::path target, std::shared_ptr<ProgressBridge> bridge, BodyObserver observer)
      : target_(std::move(target)), bridge_(std::move(bridge)), observer_(std::move(observer)) {}

  bool onHeaders(int status, const Headers& headers, const std::stop_token& stop) override {
    if (status < 200 || status > 299) return false;
    total_ = parseSignedLong(findHeader(headers, "Content-Length"));
    file_.open(target_, std::ios::binary | std::ios::trunc);
    if (!file_) throw quill::util::IOException("Cannot open " + target_.string() + " for writing");
    accepted_ = true;
    bridge_->push(Report{0, total_}, stop);
    return true;
  }
  void onData(std::string_view bytes, const std::stop_token& stop) override {
    if (bytes.empty()) return;
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file_) throw quill::util::IOException("Cannot write " + target_.string());
    written_ += static_cast<int64_t>(bytes.size());
    if (observer_) observer_(bytes, stop);
    bridge_->push(Report{written_, total_}, stop);
  }
  void finish() {
    if (!accepted_) return;
    file_.close();
    if (file_.fail()) throw quill::util::IOException("Cannot write " + target_.string());
  }
  bool accepted() const { return accepted_; }

 private:
  fs::path target_;
  std::shared_ptr<ProgressBridge> bridge_;
  BodyObserver observer_;
  std::ofstream file_;
  std::optional<int64_t> total_;
  int64_t written_ = 0;
  bool accepted_ = false;
};

Task<void> transfer(HttpClient& client, const std::string& url, const fs::path& target, const ProgressCallback& progress,
                    const BodyObserver& observer) {
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  if (error) throw quill::util::IOException("Cannot create " + target.parent_path().string() + ": " + error.message());
  auto bridge = std::make_shared<ProgressBridge>();
  auto sink = std::make_shared<FileSink>(target, bridge, observer);
  app::daemon::network::HttpRequest request;
  request.url = url;
  request.sink = sink;
  HttpResponse response;
  auto exchange = [&client, request, bridge]() -> Task<HttpResponse> {
    auto answer = co_await client.send(request);
    bridge->channel.Close();
    co_return answer;
  };
  auto body = [&](rt::Scope scope) -> Task<void> {
    auto answer = scope.Async(exchange);
    for (;;) {
      auto next = co_await bridge->channel.ReceiveCatching();
      if (next.IsClosed()) break;
      bridge->took();
      const Report report = next.Value();
      co_await progress(report.bytes, report.total);
    }
    response = co_await answer.Await();
  };
  co_await rt::CoroutineScope(body);
  sink->finish();
  if (!sink->accepted()) {
    frontendDownloaderLogger()->error("Failed to download file from " + url + " (HTTP " + std::to_string(response.status) +
                                      ")\n" + response.body);
    std::rethrow_exception(toDownloadException(response.status, url));
  }
}


std::optional<std::string> decoded(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return app::uri::percentDecodeLenient(*raw);
}

enum class Component { kPath, kQuery, kFragment };

// The URI rebuilt from its decoded components with `replaced` set to `value`.
app::uri::Uri replacing(const app::uri::Uri& uri, Component replaced, const std::optional<std::string>& value) {
  const auto port = uri.port() && *uri.port() >= 0 ? uri.port() : std::nullopt;
  return app::uri::Uri::fromComponents(uri.scheme(), decoded(uri.rawUserInfo()), uri.host(), port,
                                       replaced == Component::kPath ? value : uri.path(),
                                       replaced == Component::kQuery ? value : decoded(uri.rawQuery()),
                                       replaced == Component::kFragment ? value : decoded(uri.rawFragment()));
}

}  // namespace

Task<void> downloadToFile(HttpClient& client, std::string url, fs::path target, ProgressCallback progress, BodyObserver observer) {
  std::exception_ptr failure;
  try {
    co_await transfer(client, url, target, progress, observer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::exception_ptr deletion;
  std::error_code error;
  fs::remove(target, error);
  if (error) deletion = std::make_exception_ptr(quill::util::IOException("Cannot delete " + target.string() + ": " + error.message()));
  // A co_await inside || miscompiles with GCC 12: the wait is a statement of its own.
  const bool cancelled = co_await callerCancelled();
  if (cancelled || isKind<rt::CancellationException>(failure)) std::rethrow_exception(failure);
  frontendDownloaderLogger()->error("Failed to download file from " + url, failure);
  std::exception_ptr reported = toDownloadException(failure, url);
  if (deletion) {
    try {
      std::rethrow_exception(reported);
    } catch (FrontendDownloadException& known) {
      known.addSuppressed(deletion);
    } catch (...) {
    }
  }
  std::rethrow_exception(reported);
}

std::unique_ptr<HttpClient> vrzcDownloader(HttpClientProvider& provider) {
  return provider.httpClient(installDownloadRetries);
}

Task<void> downloadToFile(HttpClientProvider& provider, app::uri::Uri uri, fs::path target, ProgressCallback progress,
                          BodyObserver observer) {
  auto client = vrzcDownloader(provider);
  std::exception_ptr failure;
  try {
    co_await downloadToFile(*client, uri.text(), std::move(target), std::move(progress), std::move(observer));
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
}

Task<void> downloadToFile(HttpClientProvider& provider, app::uri::Uri uri, fs::path target) {
  ProgressCallback none = [](int64_t, std::optional<int64_t>) -> Task<void> { co_return; };
  co_await downloadToFile(provider, std::move(uri), std::move(target), std::move(none));
}

void installDownloadRetries(HttpClientSettings& settings) {
  settings.maxRetries = 5;
  settings.baseRetryDelay = std::chrono::milliseconds(500);
  settings.backoffFactor = 1.5;
  settings.maxRetryDelay = std::chrono::milliseconds(60000);
  settings.retryOnResponse = isRetryableDownloadResponse;
  settings.retryOnFailure = [](const std::exception_ptr&) { return true; };
  settings.connectTimeout = std::chrono::milliseconds(10000);
  settings.socketTimeout = std::chrono::milliseconds(30000);
  settings.requestTimeout = std::nullopt;
}

bool isRetryableDownloadStatus(int status) {
  if (status == 429) return true;
  if (status >= 200 && status <= 299) return false;
  if (status >= 400 && status <= 499) return false;
  return true;
}

bool isRetryableDownloadResponse(const HttpResponse& response) {
  if (!isRetryableDownloadStatus(response.status)) return false;
  const auto seconds = parseSignedLong(response.header("Retry-After"));
  return !seconds || *seconds < 31;
}

std::exception_ptr toDownloadException(int status, const std::string& url) {
  if (status == 404) return std::make_exception_ptr(NotFoundException(url));
  return std::make_exception_ptr(UnexpectedHttpStatusException(url, status));
}

std::exception_ptr toDownloadException(const std::exception_ptr& cause, const std::string& url) {
  using namespace app::daemon::network;
  if (isKind<ConnectTimeoutException>(cause) || isKind<HttpRequestTimeoutException>(cause) || isKind<SocketTimeoutException>(cause)) {
    return std::make_exception_ptr(TimeoutException(url, cause));
  }
  if (isKind<HttpConnectionException>(cause) || isKind<quill::util::IOException>(cause) || isKind<fs::filesystem_error>(cause) ||
      isKind<std::ios_base::failure>(cause)) {
    return std::make_exception_ptr(NetworkException(url, cause));
  }
  return cause;
}

app::uri::Uri withPath(const app::uri::Uri& uri, const std::optional<std::string>& path) {
  return replacing(uri, Component::kPath, path);
}
app::uri::Uri withQuery(const app::uri::Uri& uri, const std::optional<std::string>& query) {
  return replacing(uri, Component::kQuery, query);
}
app::uri::Uri withFragment(const app::uri::Uri& uri, const std::optional<std::string>& fragment) {
  return replacing(uri, Component::kFragment, fragment);
}

std::string lastPathSegment(const app::uri::Uri& uri) {
  const std::string path = uri.path().value_or("");
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
