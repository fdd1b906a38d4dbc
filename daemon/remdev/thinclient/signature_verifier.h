#pragma once
// Decides whether a downloaded archive may be unpacked: fetches the vendor's KEYS bundle and, from
// beside the archive, its ".sha256" file and that file's ".sha256.asc" signature, checks them against
// the trusted master key and removes the three files again, whatever the outcome.

#include <filesystem>
#include <string>
#include <vector>

#include "applib/http/http_client.h"
#include "applib/uri/uri.h"
#include "kernel/runtime/task.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::signature {

struct SignatureVerifierConfiguration {
  app::uri::Uri downloadPgpPublicKeyUrl;
  std::filesystem::path tempDirectory;
  bool operator==(const SignatureVerifierConfiguration&) const = default;
};
std::string toString(const SignatureVerifierConfiguration& configuration);

struct SignatureVerificationArtifacts {
  std::filesystem::path pgpKeyRingFile;
  std::filesystem::path checksumPath;
  std::filesystem::path signaturePath;
  std::vector<std::filesystem::path> allPaths() const { return {pgpKeyRingFile, checksumPath, signaturePath}; }
  // Deletes each file that exists; a failure is logged and the others are still deleted.
  void cleanUp() const;
};

class SignatureVerifier {
 public:
  static constexpr const char* SHA256_SUFFIX = ".sha256";
  static constexpr const char* SHA256_ASC_SUFFIX = ".sha256.asc";

  // `trustedMasterKey` is the armoured master key; the daemon passes the built-in one.
  SignatureVerifier(SignatureVerifierConfiguration configuration, app::daemon::network::HttpClientProvider& provider,
                    std::string trustedMasterKey);

  quill::runtime::Task<void> verifySignature(app::uri::Uri downloadUrl, std::filesystem::path archivePath) const;

  static app::uri::Uri addPathSuffix(const app::uri::Uri& uri, const std::string& suffix);
  static std::filesystem::path addSuffix(const std::filesystem::path& path, const std::string& suffix);
  static SignatureVerificationArtifacts createArtifacts(const std::filesystem::path& tempDirectory,
                                                        const std::filesystem::path& archivePath);

 private:
  SignatureVerifierConfiguration configuration_;
  app::daemon::network::HttpClientProvider& provider_;
  std::string trustedMasterKey_;
};

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::signature
