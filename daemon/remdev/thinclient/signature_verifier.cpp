#include "daemon/remdev/thinclient/signature_verifier.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "daemon/pgpverifier/sha256_checksum_signature_verifier.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/download_util.h"
#include "daemon/remdev/thinclient/downloader_logger.h"
#include "daemon/os/files/private_files.h"
#include "daemon/remdev/thinclient/failure_kinds.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/job.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::signature {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using rt::Task;

class PrefixedLogger final : public infra::pgpVerifier::PgpSignaturesVerifierLogger {
 public:
  explicit PrefixedLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  void info(const std::string& message) override { frontendDownloaderLogger()->info(prefix_ + message); }

 private:
  std::string prefix_;
};

}  // namespace

std::string toString(const SignatureVerifierConfiguration& configuration) {
  return "SignatureVerifierConfiguration(downloadPgpPublicKeyUrl=" + configuration.downloadPgpPublicKeyUrl.text() +
         ", tempDirectory=" + configuration.tempDirectory.string() + ")";
}

void SignatureVerificationArtifacts::cleanUp() const {
  for (const auto& path : allPaths()) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) continue;
    fs::remove(path, error);
    if (error) {
      frontendDownloaderLogger()->warn("Failed to delete signature verification artifact " + path.string() + ": " +
                                       error.message());
    }
  }
}

SignatureVerifier::SignatureVerifier(SignatureVerifierConfiguration configuration,
                                     app::daemon::network::HttpClientProvider& provider, std::string trustedMasterKey)
    : configuration_(std::move(configuration)), provider_(provider), trustedMasterKey_(std::move(trustedMasterKey)) {}

app::uri::Uri SignatureVerifier::addPathSuffix(const app::uri::Uri& uri, const std::string& suffix) {
  const auto path = uri.path();
  if (!path || path->empty()) throw quill::util::IllegalStateException("Expected URI path to be present: " + uri.text());
  return utils::withPath(uri, *path + suffix);
}

fs::path SignatureVerifier::addSuffix(const fs::path& path, const std::string& suffix) {
  return path.parent_path() / quill::util::PathOfUtf8(quill::util::Utf8OfPath(path.filename()) + suffix);
}

SignatureVerificationArtifacts SignatureVerifier::createArtifacts(const fs::path& tempDirectory, const fs::path& archivePath) {
  fs::path keys;
  const int fd = app::daemon::os::files::createPrivateTemporary(tempDirectory, "KEYS", "", keys);
  if (fd < 0) {
    throw fs::filesystem_error("Cannot create a temporary file", tempDirectory, std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  return SignatureVerificationArtifacts{keys, addSuffix(archivePath, SHA256_SUFFIX), addSuffix(archivePath, SHA256_ASC_SUFFIX)};
}

Task<void> SignatureVerifier::verifySignature(app::uri::Uri downloadUrl, fs::path archivePath) const {
  const auto& log = frontendDownloaderLogger();
  log->info("Verifying signature for " + archivePath.string());
  const SignatureVerificationArtifacts artifacts = createArtifacts(configuration_.tempDirectory, archivePath);
  std::exception_ptr failure;
  try {
    co_await utils::downloadToFile(provider_, configuration_.downloadPgpPublicKeyUrl, artifacts.pgpKeyRingFile);
    auto checksumUrl = addPathSuffix(downloadUrl, SHA256_SUFFIX);
    co_await utils::downloadToFile(provider_, std::move(checksumUrl), artifacts.checksumPath);
    auto signatureUrl = addPathSuffix(downloadUrl, SHA256_ASC_SUFFIX);
    co_await utils::downloadToFile(provider_, std::move(signatureUrl), artifacts.signaturePath);
    PrefixedLogger pgpLogger("Verifying " + downloadUrl.text() + " PGP signature: ");
    const infra::pgpVerifier::PgpSignaturesVerifier pgp(pgpLogger);
    log->info("Running checksum signature verifier for " + archivePath.string());
    std::exception_ptr verification;
    try {
      const infra::pgpVerifier::Sha256ChecksumSignatureVerifier checksums(pgp);
      const std::string expectedFileName = utils::lastPathSegment(downloadUrl);
      std::ifstream keys(artifacts.pgpKeyRingFile, std::ios::binary);
      std::stringstream keyBytes;
      keyBytes << keys.rdbuf();
      std::istringstream masterKey(trustedMasterKey_);
      checksums.verifyChecksumAndSignature(archivePath, artifacts.signaturePath, artifacts.checksumPath, expectedFileName,
                                           keyBytes, masterKey);
    } catch (...) {
      verification = std::current_exception();
    }
    if (verification) {
      const bool cancelled = co_await callerCancelled();
      if (cancelled) throw rt::CancellationException("Signature verification was cancelled");
      log->error("Failed to verify signature for " + archivePath.string(), verification);
      throw ArchiveVerificationException("Unable to verify signature for " + archivePath.string(), archivePath,
                                         verification);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  artifacts.cleanUp();
  if (failure) std::rethrow_exception(failure);
  log->info("Signature verified for " + archivePath.string());
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::signature
