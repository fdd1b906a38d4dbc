#pragma once
// Where the agent archive of a version lies in the package repository and which SHA-1 it must have,
// the HTTP clients of those lookups and downloads (HTTPS only, redirects only to HTTPS, certificates
// always checked), and the search for a locally built agent in a source tree.

#include "applib/http/http_client.h"
#include "applib/logger/logger.h"
#include "applib/network/os_certificates.h"
#include "applib/os/os.h"
#include "kernel/base/record.h"
#include "kernel/runtime/fwd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::ombrix::download {

// The built-in base of the agent's directory in the package repository.
inline constexpr const char* OMBRIX_PACKAGES_URL = "https://packages.velmora.dev/ombrix";

struct OmbrixDistribution {
  std::string link;
  std::optional<std::string> sha1;
  // Why no checksum could be had (the answer's status, a malformed file, a failed request); none when
  // `sha1` is set.
  std::optional<std::string> sha1Problem;
  bool operator==(const OmbrixDistribution&) const = default;
};
QUILL_RECORD(OmbrixDistribution, link, sha1, sha1Problem)

class OmbrixResourceProvider {
 public:
  virtual ~OmbrixResourceProvider() = default;
  virtual quill::runtime::Task<OmbrixDistribution> getDistribution(std::string version) = 0;
  // The archive's URL alone, without asking the repository anything.
  virtual std::string getArchiveLinkForVersion(const std::string& version) const = 0;
};

// New clients for the repository: HTTPS only, redirects only to HTTPS, verified against `trust`
// (none: the operating system's certificates), up to 3 retries of 5xx answers and transport failures,
// no request time-out but a limit on a connection that stops sending.
class OmbrixHttpClientProvider {
 public:
  explicit OmbrixHttpClientProvider(std::shared_ptr<app::network::TrustManager> trust = nullptr);
  static std::shared_ptr<OmbrixHttpClientProvider> defaultProvider();
  std::unique_ptr<app::daemon::network::HttpClient> httpClient();

 private:
  std::shared_ptr<app::network::TrustManager> trust_;
  bool trustGiven_;
};

struct OmbrixResourceProviderFuncs {
  static bool isSha1(const std::string& text);
  static std::string trimTrailingSlash(const std::string& text);
  // Whether the URL's scheme is "https" (any letter case).
  static bool isHttpsUrl(const std::string& url);
};

class PackagesOmbrixResourceProvider final : public OmbrixResourceProvider {
 public:
  explicit PackagesOmbrixResourceProvider(std::string baseUrl = OMBRIX_PACKAGES_URL,
                                          std::shared_ptr<OmbrixHttpClientProvider> clients = OmbrixHttpClientProvider::defaultProvider());
  static std::shared_ptr<PackagesOmbrixResourceProvider> shared();

  // A checksum that cannot be had (any answer but 2xx, a body that is no SHA-1, a request that fails)
  // gives a distribution without it and with the reason; only a cancellation leaves.
  quill::runtime::Task<OmbrixDistribution> getDistribution(std::string version) override;
  std::string getArchiveLinkForVersion(const std::string& version) const override;
  std::string getDownloadUrlBaseForVersion(const std::string& version) const;
  std::string getSha1LinkForVersion(const std::string& version) const;

 private:
  struct Sha1Lookup {
    std::optional<std::string> sha1;
    std::optional<std::string> problem;
  };
  quill::runtime::Task<Sha1Lookup> getArchiveSha1(std::string version, std::string link);

  std::string baseUrl_;
  std::shared_ptr<OmbrixHttpClientProvider> clients_;
  std::shared_ptr<app::logger::Logger> log_;
};

struct OmbrixLocalBinaryEyeballer {
  // Candidates under <root>/quill/native/target in the search order, those that exist.
  static std::vector<std::filesystem::path> getAllPossibleOmbrixBinariesFromRoot(const std::filesystem::path& root,
                                                                                 app::os::CpuArch arch, app::os::Os os);
  static std::optional<std::filesystem::path> tryGetLocalBinary(const std::filesystem::path& root, app::os::CpuArch arch,
                                                                app::os::Os os);
  // The candidates' relative paths under the build directory, in search order, whether they exist or not.
  static std::vector<std::string> candidatePaths(app::os::CpuArch arch, app::os::Os os, app::os::Os hostOs, app::os::CpuArch hostArch);
};

}  // namespace app::daemon::ombrix::download
