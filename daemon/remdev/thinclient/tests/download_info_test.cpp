#include "daemon/remdev/thinclient/download_info.h"

#include <gmock/gmock.h>

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {
namespace {

using app::os::CpuArch;
using app::os::Os;

const FrontendDownloaderConfiguration kConfiguration{"https://dl.example.test/thin/", "/cache", "/tmp"};

TEST(FrontendDownloadInfoTest, ArchiveUrlsPerSystemAndArchitecture) {
  struct Case {
    Os os;
    CpuArch arch;
    const char* url;
  };
  for (const Case c : {Case{Os::Linux, CpuArch::X86_64, "https://dl.example.test/thin/VelmoraClient-243.1.tar.gz"},
                       Case{Os::Mac, CpuArch::ARM64, "https://dl.example.test/thin/VelmoraClient-243.1-aarch64.sit"},
                       Case{Os::Windows, CpuArch::ARM64,
                            "https://dl.example.test/thin/VelmoraClient-243.1-aarch64.lumenrt.win.zip"},
                       Case{Os::Windows, CpuArch::X86_64, "https://dl.example.test/thin/VelmoraClient-243.1.lumenrt.win.zip"}}) {
    EXPECT_EQ(FrontendDownloadInfo::buildDownloadUrl("243.1", kConfiguration, c.os, c.arch).text(), c.url);
  }
  const FrontendDownloaderConfiguration slashes{"https://dl.example.test/thin///", "/cache", "/tmp"};
  const FrontendDownloaderConfiguration none{"https://dl.example.test/thin", "/cache", "/tmp"};
  EXPECT_EQ(FrontendDownloadInfo::buildDownloadUrl("1", slashes, Os::Linux, CpuArch::X86_64),
            FrontendDownloadInfo::buildDownloadUrl("1", none, Os::Linux, CpuArch::X86_64));
  EXPECT_THROW(FrontendDownloadInfo::buildDownloadUrl("1 2", none, Os::Linux, CpuArch::X86_64), app::uri::UriSyntaxException);
}

TEST(FrontendDownloadInfoTest, LocationsAreNamedAfterTheUrlAndItsHash) {
  const auto info = FrontendDownloadInfo::build("243.1", "/cache", "/tmp", kConfiguration, Os::Linux, CpuArch::X86_64);
  const std::string hash = utils::sha256Hex("https://dl.example.test/thin/VelmoraClient-243.1.tar.gz").substr(0, 10);
  EXPECT_EQ(info.archivePath, "/tmp/VelmoraClient-243.1.tar.gz-" + hash + ".tar.gz");
  EXPECT_EQ(info.installationPath, "/cache/VelmoraClient-243.1.tar.gz-" + hash + ".ide.d");

  const auto plus = FrontendDownloadInfo::build("1+2", "/c", "/t", kConfiguration, Os::Linux, CpuArch::X86_64);
  EXPECT_THAT(plus.downloadUrl.text(), ::testing::HasSubstr("VelmoraClient-1+2.tar.gz"));
  EXPECT_THAT(plus.installationPath.filename().string(), ::testing::StartsWith("VelmoraClient-1_2.tar.gz-"));

  const auto mac = FrontendDownloadInfo::build("243.1", "/cache", "/tmp", kConfiguration, Os::Mac, CpuArch::X86_64);
  EXPECT_NE(mac.installationPath, info.installationPath);
  const FrontendDownloaderConfiguration other{"https://mirror.example.test/thin", "/cache", "/tmp"};
  EXPECT_NE(FrontendDownloadInfo::build("243.1", "/cache", "/tmp", other, Os::Linux, CpuArch::X86_64).installationPath,
            info.installationPath);

  const std::string longBuild(150, '7');
  const auto cut = FrontendDownloadInfo::build(longBuild, "/c", "/t", kConfiguration, Os::Linux, CpuArch::X86_64);
  EXPECT_EQ(cut.installationPath.filename().string().size(), 100u + 1 + 10 + 6);
}

TEST(FrontendDownloadInfoTest, TextForms) {
  EXPECT_EQ(FrontendDownloadInfo::sanitizeFileName("a b/c+d.é_-"), "a_b_c_d.___-");
  EXPECT_EQ(utils::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toString(kConfiguration),
            "FrontendDownloaderConfiguration(downloadUrl=https://dl.example.test/thin/, cacheDirectory=/cache, tempDirectory=/tmp)");
  EXPECT_EQ(toString(FrontendInstallation{"/x.ide.d"}), "FrontendInstallation(installationPath=/x.ide.d)");
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
