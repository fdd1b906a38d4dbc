#include "daemon/remdev/thinclient/download_info.h"

#include <openssl/evp.h>

#include "daemon/pgpverifier/sha256_checksum_signature_verifier.h"
#include "daemon/remdev/thinclient/download_util.h"

namespace app::daemon::products::larkspur::remDev::vrzc {

std::string toString(const FrontendInstallation& installation) {
  return "FrontendInstallation(installationPath=" + installation.installationPath.string() + ")";
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {

using app::os::CpuArch;
using app::os::Os;

std::string toString(const FrontendDownloaderConfiguration& configuration) {
  return "FrontendDownloaderConfiguration(downloadUrl=" + configuration.downloadUrl +
         ", cacheDirectory=" + configuration.cacheDirectory.string() +
         ", tempDirectory=" + configuration.tempDirectory.string() + ")";
}

std::string toString(const FrontendDownloadInfo& info) {
  return "FrontendDownloadInfo(downloadUrl=" + info.downloadUrl.text() + ", archivePath=" + info.archivePath.string() +
         ", installationPath=" + info.installationPath.string() + ")";
}

std::string FrontendDownloadInfo::archiveExtension(Os os) {
  switch (os) {
    case Os::Windows: return "lumenrt.win.zip";
    case Os::Mac: return "sit";
    case Os::Linux: break;
  }
  return "tar.gz";
}

app::uri::Uri FrontendDownloadInfo::buildDownloadUrl(const std::string& buildNumber,
                                                     const FrontendDownloaderConfiguration& configuration, Os os,
                                                     CpuArch arch) {
  std::string base = configuration.downloadUrl;
  while (base.ends_with('/')) base.pop_back();
  const std::string suffix = arch == CpuArch::ARM64 ? "-aarch64" : "";
  return app::uri::Uri::parse(base + "/VelmoraClient-" + buildNumber + suffix + "." + archiveExtension(os));
}

std::string FrontendDownloadInfo::sanitizeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool allowed = c == '.' || c == '_' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9');
    if (!allowed) c = '_';
  }
  return out;
}

FrontendDownloadInfo FrontendDownloadInfo::build(const std::string& buildNumber,
                                                 const std::filesystem::path& cacheDirectory,
                                                 const std::filesystem::path& tempDirectory,
                                                 const FrontendDownloaderConfiguration& configuration, Os os,
                                                 CpuArch arch) {
  app::uri::Uri url = buildDownloadUrl(buildNumber, configuration, os, arch);
  const std::string fileName = sanitizeFileName(utils::lastPathSegment(url));
  const std::string hash = utils::sha256Hex(utils::withFragment(url, std::nullopt).text()).substr(0, 10);
  // The name keeps UTF-8 whole only because the sanitised name is ASCII.
  const std::string baseName = fileName.substr(0, 100) + "-" + hash;
  return FrontendDownloadInfo{std::move(url), tempDirectory / (baseName + "." + archiveExtension(os)),
                              cacheDirectory / (baseName + ".ide.d")};
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return infra::pgpVerifier::Sha256ChecksumSignatureVerifier::toHexString(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
