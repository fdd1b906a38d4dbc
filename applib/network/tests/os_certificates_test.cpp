#include "applib/network/os_certificates.h"
#include "applib/logger/recording_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applib/network/tests/test_certificates.h"

namespace app::network {
namespace {

using testing::makeCertificate;

TEST(ToHashStringTest, AlwaysSixtyFourLowercaseHexDigits) {
  EXPECT_EQ(toHashString(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (size_t size : {1u, 63u, 64u, 100000u}) {
    const auto text = toHashString(std::string(size, '\x9c'));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

class TrustManagerTest : public ::testing::Test {
 protected:
  testing::KeyAndCert publicRoot = makeCertificate("Public Root", nullptr, 1);
  testing::KeyAndCert corporateRoot = makeCertificate("Corporate Root", nullptr, 2);
  testing::KeyAndCert corporateServer = makeCertificate("intranet", &corporateRoot, 3);
  CertificateSource defaults = [this] { return std::vector<X509Ptr>{publicRoot.cert}; };
};

TEST_F(TrustManagerTest, WithoutOsCertificatesTrustsExactlyTheDefaults) {
  auto manager = getTrustManagerWithOsCertsImpl({defaults, [] { return std::vector<X509Ptr>{}; }});
  ASSERT_EQ(manager->acceptedIssuers().size(), 1u);
  EXPECT_EQ(manager->acceptedIssuers()[0], publicRoot.cert);
  EXPECT_FALSE(manager->verify(corporateServer.cert.get()));
}

TEST_F(TrustManagerTest, OsOnlyRootIsAcceptedByTheUnionAndRejectedByDefaults) {
  auto defaultsOnly = getTrustManagerWithOsCertsImpl({defaults, nullptr});
  auto merged = getTrustManagerWithOsCertsImpl({defaults, [this] { return std::vector<X509Ptr>{corporateRoot.cert}; }});
  EXPECT_FALSE(defaultsOnly->verify(corporateServer.cert.get()));
  EXPECT_TRUE(merged->verify(corporateServer.cert.get()));
  EXPECT_EQ(merged->acceptedIssuers().size(), 2u);
}

TEST_F(TrustManagerTest, DuplicatesMakeOneEntryAndSameSubjectsStayApart) {
  auto sameSubjectOtherKey = makeCertificate("Public Root", nullptr, 1);
  auto manager = getTrustManagerWithOsCertsImpl(
      {defaults, [&] { return std::vector<X509Ptr>{publicRoot.cert, publicRoot.cert, sameSubjectOtherKey.cert}; }});
  EXPECT_EQ(manager->acceptedIssuers().size(), 2u);
  EXPECT_THAT(certificateAlias(publicRoot.cert.get()), ::testing::StartsWith("CN=Public Root, O=Velmora Tests-"));
  EXPECT_NE(certificateAlias(publicRoot.cert.get()), certificateAlias(sameSubjectOtherKey.cert.get()));
}

TEST_F(TrustManagerTest, RegisteredOsSourceFeedsTheDefaultCallAndSystemDefaultsLoad) {
  setOsCertificateSource([this] { return std::vector<X509Ptr>{corporateRoot.cert}; });
  auto manager = getTrustManagerWithOsCerts();
  setOsCertificateSource(nullptr);
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->verify(corporateServer.cert.get()));
  EXPECT_EQ(getCustomOsSpecificTrustedCertificates().size(), 0u);
}

using logger::RecordingLogger;

TEST_F(TrustManagerTest, FailureIsLoggedAndGivesNone) {
  auto log = std::make_shared<RecordingLogger>();
  auto manager = getTrustManagerWithOsCerts(
      {defaults, []() -> std::vector<X509Ptr> { throw std::runtime_error("keychain locked"); }}, log);
  EXPECT_EQ(manager, nullptr);
  ASSERT_EQ(log->records.size(), 1u);
  EXPECT_EQ(log->records[0].level, logger::Level::WARN);
  EXPECT_EQ(log->records[0].message, "Failed to get trust manager with OS certificates");
}

}  // namespace
}  // namespace app::network
