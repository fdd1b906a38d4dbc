#include "daemon/ombrix/distribution.h"

#include "applib/http/default_http_client.h"
#include "applib/logger/failure_text.h"
#include "kernel/base/cancellation.h"
#include "kernel/runtime/task.h"

#include <boost/beast/http/status.hpp>

#include <cctype>

namespace app::daemon::ombrix::download {

namespace net = app::daemon::network;
using quill::runtime::Task;

namespace {
std::string statusText(int status) {
  return std::to_string(status) + " " + std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}
}  // namespace

OmbrixHttpClientProvider::OmbrixHttpClientProvider(std::shared_ptr<app::network::TrustManager> trust)
    : trust_(std::move(trust)), trustGiven_(trust_ != nullptr) {}

std::shared_ptr<OmbrixHttpClientProvider> OmbrixHttpClientProvider::defaultProvider() {
  static const auto provider = std::make_shared<OmbrixHttpClientProvider>();
  return provider;
}

std::unique_ptr<net::HttpClient> OmbrixHttpClientProvider::httpClient() {
  auto settings = net::DefaultHttpClientProvider::defaultSettings("ombrix-deploy");
  settings.requestTimeout.reset();
  settings.socketTimeout = std::chrono::milliseconds(60000);
  if (trustGiven_) return net::makeCurlHttpClient(std::move(settings), trust_);
  return net::makeCurlHttpClient(std::move(settings));
}

bool OmbrixResourceProviderFuncs::isSha1(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string OmbrixResourceProviderFuncs::trimTrailingSlash(const std::string& text) {
  const size_t last = text.find_last_not_of('/');
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

bool OmbrixResourceProviderFuncs::isHttpsUrl(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

PackagesOmbrixResourceProvider::PackagesOmbrixResourceProvider(std::string baseUrl, std::shared_ptr<OmbrixHttpClientProvider> clients)
    : baseUrl_(std::move(baseUrl)), clients_(std::move(clients)), log_(app::logger::taggedLogger("OmbrixResourceProvider")) {}

std::shared_ptr<PackagesOmbrixResourceProvider> PackagesOmbrixResourceProvider::shared() {
  static const auto provider = std::make_shared<PackagesOmbrixResourceProvider>();
  return provider;
}

std::string PackagesOmbrixResourceProvider::getDownloadUrlBaseForVersion(const std::string& version) const {
  return OmbrixResourceProviderFuncs::trimTrailingSlash(baseUrl_) + "/" + version;
}

std::string PackagesOmbrixResourceProvider::getArchiveLinkForVersion(const std::string& version) const {
  return OmbrixResourceProviderFuncs::trimTrailingSlash(getDownloadUrlBaseForVersion(version)) + "/ombrix-" + version + ".tar.gz";
}

std::string PackagesOmbrixResourceProvider::getSha1LinkForVersion(const std::string& version) const {
  return getArchiveLinkForVersion(version) + ".sha1";
}

Task<OmbrixDistribution> PackagesOmbrixResourceProvider::getDistribution(std::string version) {
  const std::string link = getArchiveLinkForVersion(version);
  Sha1Lookup lookup = co_await getArchiveSha1(version, link);
  co_return OmbrixDistribution{link, std::move(lookup.sha1), std::move(lookup.problem)};
}

Task<PackagesOmbrixResourceProvider::Sha1Lookup> PackagesOmbrixResourceProvider::getArchiveSha1(std::string version, std::string link) {
  const std::string sha1Link = getSha1LinkForVersion(version);
  log_->debug("Getting sha1 for " + link);
  if (!OmbrixResourceProviderFuncs::isHttpsUrl(sha1Link)) {
    const std::string problem = "not an https URL: " + sha1Link;
    log_->error("Failed to get sha1 for version " + version + ": " + problem);
    co_return Sha1Lookup{std::nullopt, problem};
  }
  std::optional<net::HttpResponse> response;
  std::exception_ptr failure;
  try {
    auto client = clients_->httpClient();
    net::HttpRequest request;
    request.url = sha1Link;
    response.emplace(co_await client->send(std::move(request)));
  } catch (...) {
    quill::runtime::RethrowCancellation();
    failure = std::current_exception();
  }
  if (failure) {
    // A host without the repository's network still deploys as far as a missing checksum lets it.
    const std::string problem = app::logger::failureText(failure);
    log_->error("Failed to get sha1 for version " + version + ": " + problem, failure);
    co_return Sha1Lookup{std::nullopt, problem};
  }
  if (response->status < 200 || response->status > 299) {
    const std::string problem = statusText(response->status);
    log_->error("Failed to get sha1 for version " + version + ": " + problem);
    co_return Sha1Lookup{std::nullopt, "HTTP " + problem};
  }
  std::string body = response->text();
  if (!OmbrixResourceProviderFuncs::isSha1(body)) {
    log_->error("Invalid sha1 format for version " + version + ": " + body);
    co_return Sha1Lookup{std::nullopt, "invalid sha1 format"};
  }
  co_return Sha1Lookup{std::move(body), std::nullopt};
}

std::vector<std::string> OmbrixLocalBinaryEyeballer::candidatePaths(app::os::CpuArch arch, app::os::Os os, app::os::Os hostOs,
                                                                  app::os::CpuArch hostArch) {
  using app::os::CpuArch;
  using app::os::Os;
  const bool arm = arch == CpuArch::ARM64;
  std::vector<std::string> triples;
  switch (os) {
    case Os::Mac:
      triples = {arm ? "aarch64-apple-darwin" : "x86_64-apple-darwin"};
      break;
    case Os::Linux:
      if (arm) triples = {"aarch64-unknown-linux-musl", "aarch64-unknown-linux-gnu"};
      else triples = {"x86_64-unknown-linux-musl", "x86_64-unknown-linux-gnu"};
      break;
    case Os::Windows:
      triples = {arm ? "aarch64-pc-windows-gnu" : "x86_64-pc-windows-gnu"};
      break;
  }
  const std::string suffix = os == Os::Windows ? ".exe" : "";
  const bool isHost = os == hostOs && arch == hostArch;
  std::vector<std::string> out;
  for (const char* profile : {"debug", "release"}) {
    for (const auto& triple : triples) out.push_back(triple + "/" + profile + "/ombrix" + suffix);
    if (isHost) out.push_back(std::string(profile) + "/ombrix" + suffix);
  }
  return out;
}

std::vector<std::filesystem::path> OmbrixLocalBinaryEyeballer::getAllPossibleOmbrixBinariesFromRoot(const std::filesystem::path& root,
                                                                                                  app::os::CpuArch arch, app::os::Os os) {
  static const auto log = app::logger::taggedLogger("OmbrixLocalBinaryEyeballer");
  log->debug("Looking if there are locally built Ombrix binaries");
  const auto buildDirectory = root / "quill/native/target";
  std::vector<std::filesystem::path> found;
  for (const auto& relative : candidatePaths(arch, os, app::os::currentOs(), app::os::currentCpuArch())) {
    const auto candidate = buildDirectory / relative;
    log->trace("Checking existence of " + candidate.string());
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) found.push_back(candidate);
  }
  return found;
}

std::optional<std::filesystem::path> OmbrixLocalBinaryEyeballer::tryGetLocalBinary(const std::filesystem::path& root, app::os::CpuArch arch,
                                                                                   app::os::Os os) {
  auto found = getAllPossibleOmbrixBinariesFromRoot(root, arch, os);
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) {
    app::logger::taggedLogger("OmbrixLocalBinaryEyeballer")->debug("Found multiple Ombrix binaries, picking the first one: " + found.front().string());
  }
  return found.front();
}

}  // namespace app::daemon::ombrix::download
