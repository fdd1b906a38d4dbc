#pragma once
// The one way the daemon obtains a usable thin-client installation for a build number: answered from
// the cache when the installation is intact, otherwise downloaded, verified, unpacked and given its
// manifest, all under a lock per build number. Progress and the result travel as a cold flow.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "applib/http/http_client.h"
#include "daemon/remdev/thinclient/download_info.h"
#include "daemon/remdev/thinclient/manifest.h"
#include "daemon/remdev/thinclient/signature_verifier.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/mutex.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {

enum class FrontendDownloadStep { CHECKING_EXISTING_INSTALLATION, DOWNLOADING_ARCHIVE, VERIFYING_ARCHIVE, EXTRACTING_ARCHIVE };
std::string toString(FrontendDownloadStep step);

struct Progress {
  FrontendDownloadStep step;
  std::optional<double> progress;
  bool operator==(const Progress&) const = default;
};
struct Success {
  FrontendInstallation installation;
  bool operator==(const Success&) const = default;
};
using FrontendDownloadEvent = std::variant<Progress, Success>;
// "Progress(step=<step>, progress=<value or null>)", "Success(installation=<installation>)"
std::string toString(const FrontendDownloadEvent& event);

// One suspending mutex per key while any collection holds or waits for it.
class FrontendDownloadLockRegistry {
 public:
  quill::runtime::Task<void> withLock(std::string key, std::function<quill::runtime::Task<void>()> block);
  size_t size();

 private:
  struct RefCountedMutex {
    quill::runtime::Mutex mutex;
    int references = 0;
  };
  std::shared_ptr<RefCountedMutex> acquire(const std::string& key);
  void release(const std::string& key);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RefCountedMutex>> locks_;
};

// The bytes so far against the announced total: none without a total, 1.0 for a total of 0.
std::optional<double> toProgress(int64_t bytes, std::optional<int64_t> total);

class FrontendDownloader {
 public:
  FrontendDownloader(FrontendDownloaderConfiguration configuration, app::daemon::network::HttpClientProvider& provider,
                     std::shared_ptr<const signature::SignatureVerifier> signatureVerifier,
                     manifest::ManifestGenerator manifestGenerator);

  // Every collection runs the whole procedure once; the flow ends right after Success. The
  // downloader must outlive its flows.
  quill::runtime::Flow<FrontendDownloadEvent> download(std::string buildNumber) const;

  FrontendDownloadLockRegistry& lockRegistry() const { return lockRegistry_; }

 private:
  using Collector = quill::runtime::FlowCollector<FrontendDownloadEvent>;
  quill::runtime::Task<void> run(std::string buildNumber, Collector& out) const;
  quill::runtime::Task<void> locked(const FrontendDownloadInfo& info, const std::string& buildNumber, Collector& out) const;
  quill::runtime::Task<void> install(const FrontendDownloadInfo& info, const std::string& buildNumber, Collector& out) const;

  FrontendDownloaderConfiguration configuration_;
  app::daemon::network::HttpClientProvider& provider_;
  std::shared_ptr<const signature::SignatureVerifier> signatureVerifier_;
  manifest::ManifestGenerator manifestGenerator_;
  mutable FrontendDownloadLockRegistry lockRegistry_;
};

// Start-up: creates "remDev"/"frontend-download" and "remDev"/"tmp" under the cache directory and
// builds the downloader with its verifier and manifest generator.
struct FrontendDownloaderSettings {
  std::string downloadUrl = "https://download.velmora.invalid/thin-client/";
  std::string pgpKeysUrl;        // empty: the vendor's KEYS file
  std::string trustedMasterKey;  // empty: the built-in master key
};
struct InitializeFrontendDownloaderFuncs {
  static std::unique_ptr<FrontendDownloader> frontendDownloader(app::daemon::network::HttpClientProvider& provider,
                                                                const std::filesystem::path& cacheDirectory,
                                                                const FrontendDownloaderSettings& settings = {});
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
