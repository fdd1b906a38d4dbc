#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "applib/http/default_http_client.h"
#include "applib/http/tests/test_server.h"
#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/linux/linux_certificates.h"
#include "applib/nativecerts/native_trusted_certificates.h"
#include "applib/nativecerts/tests/support.h"

namespace app::nativecerts {
namespace {

using namespace testing;

constexpr const char* kFailurePrefix = "Unable to get custom trusted certificates list from the operating system: ";

struct Calls {
  int linuxCalls = 0, macCalls = 0, windowsCalls = 0;
};

NativeTrustedCertificatesPlatform scripted(std::string osName, Calls& calls, const CertificateSet& answer) {
  NativeTrustedCertificatesPlatform platform;
  platform.osName = std::move(osName);
  platform.linuxReader = [&calls, answer] { ++calls.linuxCalls; return answer; };
  platform.macReader = [&calls, answer] { ++calls.macCalls; return answer; };
  platform.windowsReader = [&calls, answer] { ++calls.windowsCalls; return answer; };
  return platform;
}

TEST(NativeTrustedCertificates, TheReaderIsChosenByTheLowerCasedPrefixOfTheSystemName) {
  const CertificateSet answer{parseCertificate(derOf(makeCertificate("Root", nullptr).cert.get()))};
  struct Case {
    std::string name;
    int linux, mac, windows;
  };
  const Case cases[] = {
      {"Linux", 1, 0, 0}, {"LINUX", 1, 0, 0}, {"Mac OS X", 0, 1, 0}, {"Windows 11", 0, 0, 1}, {"GNU/Linux", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Calls calls;
    const auto result = NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates(scripted(c.name, calls, answer));
    EXPECT_EQ(calls.linuxCalls, c.linux);
    EXPECT_EQ(calls.macCalls, c.mac);
    EXPECT_EQ(calls.windowsCalls, c.windows);
    const bool supported = c.linux + c.mac + c.windows > 0;
    EXPECT_EQ(result, supported ? answer : CertificateSet{});
    const auto warnings = logs.warnings("NativeTrustedCertificates");
    if (supported) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{
                              "Unable to get custom trusted certificates list from the operating system: unsupported "
                              "system, not a Linux/Mac OS/Windows: " + c.name});
    }
  }
}

TEST(NativeTrustedCertificates, AFailingReaderGivesAnEmptySetAndOneWarningAtEveryCall) {
  NativeTrustedCertificatesPlatform platform;
  platform.osName = "Windows 10";
  platform.windowsReader = []() -> CertificateSet {
    throw quill::util::IllegalArgumentException("Cannot open library: Crypt32.dll");
  };
  for (int call = 0; call < 2; ++call) {
    LogCapture logs;
    EXPECT_TRUE(NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates(platform).empty());
    const auto warnings = logs.warnings("NativeTrustedCertificates");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], std::string(kFailurePrefix) +
                               "Cannot open library: Crypt32.dll\nquill::util::IllegalArgumentException: Cannot open "
                               "library: Crypt32.dll\n");
  }
}

TEST(NativeTrustedCertificates, TheRunningSystemIsLinux) {
  EXPECT_EQ(reportedOsName(), "Linux");
  EXPECT_TRUE(currentOsFlags().isLinux);
  EXPECT_EQ(currentOsFlags().osName, "linux");
}

// The daemon's HTTPS client against a TLS server on 127.0.0.1 whose chain ends at a root that only
// the temporary root directory holds.
class RegisteredReader : public ::testing::Test {
 protected:
  void SetUp() override {
    tls.use_certificate(boost::asio::buffer(leaf.certPem()), boost::asio::ssl::context::pem);
    tls.use_private_key(boost::asio::buffer(leaf.keyPem()), boost::asio::ssl::context::pem);
    root.write("etc/ssl/certs/velmora-test-root.pem", testRoot.certPem());
  }
  void TearDown() override { network::setOsCertificateSource(nullptr); }

  int get() {
    auto settings = daemon::network::DefaultHttpClientProvider::defaultSettings("1.0");
    settings.maxRetries = 0;
    return daemon::network::makeCurlHttpClient(settings)->execute({.url = server.url("/ok")}).status;
  }

  KeyAndCert testRoot = makeCertificate("Velmora Test Root", nullptr, 20);
  KeyAndCert leaf = makeCertificate("localhost", &testRoot, 21);
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  TempDir root;
  daemon::network::testing::TestServer server{
      [](const auto&, size_t) { return daemon::network::testing::Reply{200, {}, "ok"}; }, &tls};
};

TEST_F(RegisteredReader, TheClientAcceptsAServerWhoseRootTheReaderFound) {
  registerNativeTrustedCertificates(root.path());
  EXPECT_EQ(get(), 200);
}

TEST_F(RegisteredReader, UnregisteredTheServerIsRefused) {
  network::setOsCertificateSource(nullptr);
  EXPECT_THROW(get(), daemon::network::HttpConnectionException);
}

TEST(RegisterNativeTrustedCertificates, ACertificateOnlyGnuTlsReadsIsNotHandedToTheTrustManager) {
  TempDir root;
  const auto good = makeCertificate("Good", nullptr);
  root.write("etc/ssl/cert.pem", good.certPem() + pemOfDer(offCurveCertificateDer()));
  EXPECT_EQ(LinuxTrustedCertificatesUtil(root.path()).getSystemCertificates().size(), 2u);
  registerNativeTrustedCertificates(root.path());
  const auto handed = network::getCustomOsSpecificTrustedCertificates();
  network::setOsCertificateSource(nullptr);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(derOf(handed[0].get()), derOf(good.cert.get()));
}

}  // namespace
}  // namespace app::nativecerts
