#include "daemon/toolagent/deploy/downloads.h"

#include "applib/http/default_http_client.h"
#include "applib/logger/logger.h"
#include "daemon/os/files/private_files.h"
#include "kernel/base/native_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace app::daemon::agent::deploy {
namespace {

namespace fs = std::filesystem;
namespace net = app::daemon::network;

net::HttpClientSettings downloadSettings() {
  net::HttpClientSettings settings;
  settings.userAgent = "Velmora Daemon";
  settings.connectTimeout = std::chrono::seconds(10);
  settings.requestTimeout = std::chrono::seconds(30);
  settings.socketTimeout = std::chrono::seconds(30);
  settings.maxRetries = 0;  // nothing retries a request here
  return settings;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Writes `bytes` to an owner-only sibling of `target` and moves it over the target, so that a reader
// never sees half a file and a failed write leaves the old content.
void writeAtomically(const fs::path& target, const std::string& bytes) {
  fs::path temporary;
  const std::string name = quill::util::Utf8OfPath(target.filename());
  const int fd = app::daemon::os::files::createPrivateTemporary(target.parent_path(), "." + name + ".", "", temporary);
  if (fd < 0) {
    throw fs::filesystem_error("Cannot create a temporary file", target.parent_path() / quill::util::PathOfUtf8("." + name + ".XXXXXX"),
                               std::error_code(errno, std::generic_category()));
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      fs::remove(temporary);
      throw fs::filesystem_error("Cannot write", target, error);
    }
    written += static_cast<size_t>(count);
  }
  if (::close(fd) != 0) {
    const std::error_code error(errno, std::generic_category());
    fs::remove(temporary);
    throw fs::filesystem_error("Cannot write", target, error);
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary);
    throw fs::filesystem_error("Cannot move the download into place", temporary, target, error);
  }
}

}  // namespace

std::string requestFailedMessage(int status) {
  static const std::map<int, std::string> phrases = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
      {405, "Method Not Allowed"},  {408, "Request Timeout"},       {410, "Gone"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"},   {504, "Gateway Timeout"}};
  const auto found = phrases.find(status);
  return "Request failed: HTTP " + std::to_string(status) + " " + (found == phrases.end() ? std::string() : found->second);
}

DaemonFileDownloader::ClientFactory DaemonFileDownloader::curlClients(std::shared_ptr<app::network::TrustManager> trust) {
  return [trust] { return net::makeCurlHttpClient(downloadSettings(), trust); };
}

DaemonFileDownloader& DaemonFileDownloader::instance() {
  static DaemonFileDownloader downloader(curlClients(app::network::getTrustManagerWithOsCerts()));
  return downloader;
}

Task<net::HttpResponse> DaemonFileDownloader::get(std::string url) {
  std::shared_ptr<net::HttpClient> client = clients_();
  net::HttpRequest request;
  request.url = std::move(url);
  co_return co_await client->send(std::move(request));
}

Task<DownloadResult<std::monostate>> DaemonFileDownloader::downloadFile(std::string url, fs::path target) {
  const NotFoundFactory notFound = [url] { return std::make_exception_ptr(quill::util::Error("File not found: " + url)); };
  const std::function<std::optional<std::string>(const net::HttpResponse&)> whole = [](const net::HttpResponse& response) {
    return std::optional<std::string>(response.body);
  };
  auto result = co_await download<std::string>(url, notFound, whole);
  if (!result.isSuccess()) co_return DownloadResult<std::monostate>::failure(result.error());
  writeAtomically(target, result.value());
  co_return DownloadResult<std::monostate>::success({});
}

Task<DownloadResult<std::string>> DaemonFileDownloader::downloadString(std::string url, NotFoundFactory notFound) {
  const std::function<std::optional<std::string>(const net::HttpResponse&)> text = [](const net::HttpResponse& response) {
    if (response.body.empty()) return std::optional<std::string>();
    return std::optional<std::string>(response.text());
  };
  co_return co_await download<std::string>(std::move(url), std::move(notFound), text);
}

Task<void> DaemonDownloadUtil::downloadFile(std::string url, std::string expectedSha256, fs::path target, DaemonFileDownloader& downloader) {
  if (checkSha256(target, expectedSha256)) {
    app::logger::Companion::instance()->info("File '" + target.string() + "' was already downloaded from '" + url + "', sha256 '" +
                                             expectedSha256 + "'");
    co_return;
  }
  const auto result = co_await downloader.downloadFile(url, target);
  result.getOrThrow();
  if (checkSha256(target, expectedSha256)) co_return;
  throw quill::util::IllegalStateException("File '" + target.string() + "' was downloaded from '" + url +
                                           "', but has an incorrect sha256 checksum");
}

bool DaemonDownloadUtil::checkSha256(const fs::path& path, const std::string& expectedSha256) {
  if (!std::ifstream(path, std::ios::binary).is_open()) return false;
  try {
    return equalsIgnoringCase(getSha256(path), expectedSha256);
  } catch (const std::exception& error) {
    app::logger::Companion::instance()->warn("Error checking sha256 of " + path.string() + ": " + error.what(), std::current_exception());
    return false;
  }
}

std::string DaemonDownloadUtil::getSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw quill::util::IOException("Cannot read " + path.string());
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) throw quill::util::IOException("Cannot read " + path.string());
  return app::network::toHashString(content);
}

}  // namespace app::daemon::agent::deploy
