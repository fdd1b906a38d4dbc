#pragma once
// Where a thin-client build lies: its archive URL on the vendor download host, the file the archive is
// downloaded to and the directory it is unpacked into. Computed afresh for every request.

#include <filesystem>
#include <string>
#include <string_view>

#include "applib/os/os.h"
#include "applib/uri/uri.h"

namespace app::daemon::products::larkspur::remDev::vrzc {

struct FrontendInstallation {
  std::filesystem::path installationPath;
  bool operator==(const FrontendInstallation&) const = default;
};
// "FrontendInstallation(installationPath=<path>)"
std::string toString(const FrontendInstallation& installation);

}  // namespace app::daemon::products::larkspur::remDev::vrzc

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {

struct FrontendDownloaderConfiguration {
  std::string downloadUrl;  // a trailing "/" is optional
  std::filesystem::path cacheDirectory;
  std::filesystem::path tempDirectory;
  bool operator==(const FrontendDownloaderConfiguration&) const = default;
};
std::string toString(const FrontendDownloaderConfiguration& configuration);

struct FrontendDownloadInfo {
  app::uri::Uri downloadUrl;
  std::filesystem::path archivePath;
  std::filesystem::path installationPath;

  // The operating system and architecture are parameters so that every platform's names can be tested.
  static std::string archiveExtension(app::os::Os os = app::os::currentOs());
  static app::uri::Uri buildDownloadUrl(const std::string& buildNumber, const FrontendDownloaderConfiguration& configuration,
                                        app::os::Os os = app::os::currentOs(),
                                        app::os::CpuArch arch = app::os::currentCpuArch());
  static std::string sanitizeFileName(std::string_view name);
  static FrontendDownloadInfo build(const std::string& buildNumber, const std::filesystem::path& cacheDirectory,
                                    const std::filesystem::path& tempDirectory,
                                    const FrontendDownloaderConfiguration& configuration,
                                    app::os::Os os = app::os::currentOs(),
                                    app::os::CpuArch arch = app::os::currentCpuArch());
};
std::string toString(const FrontendDownloadInfo& info);

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
