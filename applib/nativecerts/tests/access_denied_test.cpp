// Run as the unprivileged test user: root reads through any permission.
#include <gtest/gtest.h>
#include <unistd.h>

#include "applib/nativecerts/linux/linux_certificates.h"
#include "applib/nativecerts/tests/support.h"

namespace app::nativecerts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(LinuxTrustedCertificatesAccess, AnUnreadableFileOrDirectoryCostsOnlyItself) {
  if (geteuid() == 0) GTEST_SKIP() << "runs as the unprivileged test user";
  const auto a = makeCertificate("A", nullptr);
  const auto b = makeCertificate("B", nullptr);
  TempDir root;
  const auto locked = root.write("etc/ssl/certs/ca-certificates.crt", a.certPem());
  fs::permissions(locked, fs::perms::none);
  const auto lockedDir = root.write("etc/pki/tls/certs/inner.pem", a.certPem()).parent_path();
  fs::permissions(lockedDir, fs::perms::none);
  root.write("etc/ssl/cert.pem", b.certPem());

  LogCapture logs;
  const LinuxTrustedCertificatesUtil reader(root.path());
  const auto certificates = reader.getSystemCertificates();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates.begin()->der(), derOf(b.cert.get()));

  const auto warnings = logs.warnings("linux.LinuxTrustedCertificatesUtil");
  const auto count = [&](const std::string& prefix) {
    return std::count_if(warnings.begin(), warnings.end(), [&](const auto& w) { return startsWith(w, prefix); });
  };
  // The bundle once as a listed file and once as an entry of its directory.
  EXPECT_EQ(count("Not reading certificates from " + reader.located("/etc/ssl/certs/ca-certificates.crt") +
                  ": access denied"),
            2);
  EXPECT_EQ(count("Unable to read certificates from directory " + reader.located("/etc/pki/tls/certs") + ": "), 1);
  // A listed bundle inside the locked directory cannot even be looked at.
  EXPECT_EQ(count("Not reading certificates from " + reader.located("/etc/pki/tls/certs/ca-bundle.crt") +
                  ": access denied"),
            1);
  EXPECT_EQ(warnings.size(), 4u);
}

}  // namespace
}  // namespace app::nativecerts
