#pragma once
// The tool agent deployment's own download layer: GET only, connect limit 10 s, 30 s for the whole call
// and for each read, redirects followed but never from https to plain http, the operating system's
// trusted certificates. Outcomes are result values; the verified download reuses a file whose SHA-256
// matches and otherwise downloads it and refuses a wrong digest.

#include "applib/http/http_client.h"
#include "applib/network/os_certificates.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/task.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace app::daemon::agent::deploy {

using quill::runtime::Task;

// Success with a value, or failure with the error.
template <class T>
class DownloadResult {
 public:
  static DownloadResult success(T value) { return DownloadResult(std::move(value)); }
  static DownloadResult failure(std::exception_ptr error) { return DownloadResult(std::move(error)); }
  bool isSuccess() const { return std::holds_alternative<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const std::exception_ptr& error() const { return std::get<std::exception_ptr>(state_); }
  // The value, or the failure raised.
  const T& getOrThrow() const {
    if (!isSuccess()) std::rethrow_exception(error());
    return value();
  }

 private:
  explicit DownloadResult(T value) : state_(std::move(value)) {}
  explicit DownloadResult(std::exception_ptr error) : state_(std::move(error)) {}
  std::variant<T, std::exception_ptr> state_;
};

using NotFoundFactory = std::function<std::exception_ptr()>;

class DaemonFileDownloader {
 public:
  // A new client for each call, all sharing one trust store.
  using ClientFactory = std::function<std::unique_ptr<app::daemon::network::HttpClient>()>;

  // The process-wide downloader; its trust is read when it is first used.
  static DaemonFileDownloader& instance();
  explicit DaemonFileDownloader(ClientFactory clients) : clients_(std::move(clients)) {}
  // The client settings of this layer with `trust` (none: the TLS library's default trust).
  static ClientFactory curlClients(std::shared_ptr<app::network::TrustManager> trust);

  // Runs one GET; every failure of the exchange (cancellation excepted) becomes a failure result.
  template <class T>
  Task<DownloadResult<T>> download(std::string url, NotFoundFactory notFound,
                                   std::function<std::optional<T>(const app::daemon::network::HttpResponse&)> bodyReader);
  // The body written to `target` through an owner-only temporary sibling moved over it; a 404 is
  // "File not found: " + url. A failure to write the file is raised.
  Task<DownloadResult<std::monostate>> downloadFile(std::string url, std::filesystem::path target);
  // The body as text (the charset of the Content-Type, UTF-8 by default; an empty body is a failure).
  Task<DownloadResult<std::string>> downloadString(std::string url, NotFoundFactory notFound);

 private:
  Task<app::daemon::network::HttpResponse> get(std::string url);
  ClientFactory clients_;
};

// "Request failed: HTTP " + status + " " + reason phrase; empty phrase for codes without a standard one.
std::string requestFailedMessage(int status);

struct DaemonDownloadUtil {
  // Leaves the target alone when it already has `expectedSha256` (logged, no request); otherwise
  // downloads it and fails with IllegalStateException when its digest is wrong.
  static Task<void> downloadFile(std::string url, std::string expectedSha256, std::filesystem::path target,
                                 DaemonFileDownloader& downloader = DaemonFileDownloader::instance());
  // False for a missing or unreadable file or a different digest (letter case ignored).
  static bool checkSha256(const std::filesystem::path& path, const std::string& expectedSha256);
  // The file's SHA-256 in lower-case hexadecimal.
  static std::string getSha256(const std::filesystem::path& path);
};

template <class T>
Task<DownloadResult<T>> DaemonFileDownloader::download(
    std::string url, NotFoundFactory notFound, std::function<std::optional<T>(const app::daemon::network::HttpResponse&)> bodyReader) {
  std::exception_ptr failure;
  try {
    const auto response = co_await get(url);
    if (response.status == 404) co_return DownloadResult<T>::failure(notFound());
    if (response.status < 200 || response.status > 299) {
      co_return DownloadResult<T>::failure(std::make_exception_ptr(quill::util::Error(requestFailedMessage(response.status))));
    }
    auto value = bodyReader(response);
    if (!value) {
      co_return DownloadResult<T>::failure(std::make_exception_ptr(quill::util::Error("Request succeeded but response body is empty")));
    }
    co_return DownloadResult<T>::success(std::move(*value));
  } catch (const quill::runtime::CancellationException&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_return DownloadResult<T>::failure(failure);
}

}  // namespace app::daemon::agent::deploy
