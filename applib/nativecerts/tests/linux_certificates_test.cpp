/*
 * Builds small file trees below a temporary root and compares what the Linux reader returns and
 * logs with what each tree should give. Certificates are compared by their DER bytes, so neither
 * order nor the number of places a certificate was found in matters. One test keeps a reader
 * across changes to its files, and the last compares the reader with OpenSSL on the real machine.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <set>

#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/linux/linux_certificates.h"
#include "applib/nativecerts/tests/support.h"

namespace app::nativecerts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Reduces a result to its encodings, which can be compared with plain strings and hide which
// parser was used.
std::set<std::string> dersOf(const CertificateSet& certificates) {
  std::set<std::string> out;
  for (const auto& certificate : certificates) out.insert(certificate.der());
  return out;
}

size_t countStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return startsWith(m, prefix); });
}

// Three independent self-issued certificates, made once per test, so a case can tell from the
// encodings which file was read.
struct Certs {
  KeyAndCert a = makeCertificate("A", nullptr);
  KeyAndCert b = makeCertificate("B", nullptr);
  KeyAndCert c = makeCertificate("C", nullptr);
  std::string der(const KeyAndCert& made) const { return derOf(made.cert.get()); }
};

TEST(LinuxTrustedCertificates, Cases) {
  const Certs certs;
  // One tree with its expected outcome. Warnings must match in number and order; the FINE prefixes
  // are only counted, so records not listed there are tolerated.
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setUp;
    std::set<std::string> ders;
    std::vector<std::string> warningPrefixes;          // in order
    std::vector<std::pair<std::string, size_t>> fine;  // a prefix (after the root) and how often it starts a line
  };
  // In the first case the 8 skipped places are five of the six listed files and all three
  // directories.
  const std::vector<Case> cases = {
      {"only /etc/ssl/cert.pem and no directory",
       [&](const TempDir& root) { root.write("etc/ssl/cert.pem", certs.a.certPem() + certs.b.certPem()); },
       {certs.der(certs.a), certs.der(certs.b)},
       {},
       {{"Not reading certificates from ", 8}, {"Received 2 certificates from ", 1}}},
      {"one certificate in a bundle, as a file and behind two links",
       [&](const TempDir& root) {
         // A can be reached through the bundle, through its own file and through both links, yet
         // the result holds two certificates.
         root.write("etc/ssl/certs/ca-certificates.crt", certs.a.certPem() + certs.b.certPem());
         const auto single = root.write("etc/ssl/certs/a.pem", certs.a.certPem());
         fs::create_symlink(single, root.path() / "etc/ssl/certs/1a2b3c4d.0");
         fs::create_symlink("a.pem", root.path() / "etc/ssl/certs/A.pem");
       },
       {certs.der(certs.a), certs.der(certs.b)},
       {},
       {}},
      {"a bundle path that is a directory",
       [&](const TempDir& root) {
         // Something other than a file at a bundle path earns a warning, whereas a missing path is
         // logged only at FINE. The remaining locations are still read.
         fs::create_directories(root.path() / "etc/ssl/ca-bundle.pem");
         root.write("etc/pki/tls/cacert.pem", certs.c.certPem());
       },
       {certs.der(certs.c)},
       {"Not reading certificates from {root}/etc/ssl/ca-bundle.pem: not a regular file"},
       {}},
      {"a bundle whose third block is damaged",
       [&](const TempDir& root) {
         // A and B are intact but missing from the expected set: one damaged block discards its
         // whole file, and the next file is unaffected.
         root.write("etc/ssl/ca-bundle.pem",
                    certs.a.certPem() + certs.b.certPem() + "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
         root.write("etc/ssl/cert.pem", certs.c.certPem());
       },
       {certs.der(certs.c)},
       {"Unable to read certificates from {root}/etc/ssl/ca-bundle.pem: "},
       {}},
      {"raw DER and plain text in a directory",
       [&](const TempDir& root) {
         // Only PEM blocks count. Raw DER holds none, so like the README it gives 0 certificates
         // and no warning.
         root.write("etc/pki/tls/certs/raw.der", certs.der(certs.a));
         root.write("etc/pki/tls/certs/README", "no certificates here\n");
       },
       {},
       {},
       {{"Received 0 certificates from {root}/etc/pki/tls/certs/", 2}}},
      {"subdirectories, dangling links and a dangling bundle link",
       [&](const TempDir& root) {
         // A lies only in the nested directory and is not expected, so directories are not
         // searched recursively.
         fs::create_directories(root.path() / "system/etc/security/cacerts/nested");
         root.write("system/etc/security/cacerts/nested/inner.pem", certs.a.certPem());
         fs::create_symlink("missing.pem", root.path() / "system/etc/security/cacerts/gone.pem");
         root.write("system/etc/security/cacerts/b.0", certs.b.certPem());
         fs::create_directories(root.path() / "etc/ssl");
         // A link to nothing is treated like a missing file, so it produces no warning.
         fs::create_symlink("nowhere", root.path() / "etc/ssl/cert.pem");
       },
       {certs.der(certs.b)},
       {},
       {{"Not reading certificates from {root}/etc/ssl/cert.pem: file does not exist", 1}}},
      {"an unclosed block names its file and line",
       [&](const TempDir& root) { root.write("etc/ssl/cert.pem", "a\nb\n-----BEGIN CERTIFICATE-----\n"); },
       {},
       {"Unable to read certificates from {root}/etc/ssl/cert.pem: Non-closed '-----BEGIN CERTIFICATE-----' block at line 3 : "},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.setUp(root);
    // Capturing starts after the tree is built, so only the reader's records are seen.
    LogCapture logs;
    const LinuxTrustedCertificatesUtil reader(root.path());
    EXPECT_EQ(dersOf(reader.getSystemCertificates()), c.ders);
    const auto expand = [&](std::string text) {
      // Replaces each six-character "{root}" with the reader's own form of the root, since the
      // temporary path differs in every run. The search restarts from the beginning until none is
      // left.
      for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
        text.replace(at, 6, reader.located(""));
      }
      return text;
    };
    const auto warnings = logs.warnings("linux.LinuxTrustedCertificatesUtil");
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(warnings.size(), c.warningPrefixes.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(startsWith(warnings[i], expand(c.warningPrefixes[i]))) << warnings[i];
    }
    const auto fine = logs.fine("linux.LinuxTrustedCertificatesUtil");
    for (const auto& [prefix, count] : c.fine) EXPECT_EQ(countStartingWith(fine, expand(prefix)), count) << prefix;
    // Guards the call to back(), which is undefined on an empty vector. The summary must be the
    // last record and counts distinct certificates.
    ASSERT_FALSE(fine.empty());
    EXPECT_TRUE(startsWith(fine.back(), std::to_string(c.ders.size()) + " certificates were read from various system locations"));
  }
}

TEST(LinuxTrustedCertificates, OnlyCertPemGivesFiveMissingFilesAndThreeMissingDirectories) {
  const Certs certs;
  TempDir root;
  root.write("etc/ssl/cert.pem", certs.a.certPem());
  LogCapture logs;
  const LinuxTrustedCertificatesUtil reader(root.path());
  reader.getSystemCertificates();
  const auto fine = logs.fine();
  std::vector<std::string> missing;
  for (const auto& line : fine) {
    // The two endings tell a missing file from a missing directory; other FINE records are
    // ignored.
    if (line.ends_with(": file does not exist") || line.ends_with(": not a directory")) missing.push_back(line);
  }
  std::vector<std::string> expected;
  // The expectation is built from the reader's own lists, so the comparison also fixes the order:
  // all files first, then the directories.
  for (const auto file : LinuxTrustedCertificatesUtil::kSystemCertFiles) {
    if (file != "/etc/ssl/cert.pem") expected.push_back("Not reading certificates from " + reader.located(file) + ": file does not exist");
  }
  for (const auto dir : LinuxTrustedCertificatesUtil::kSystemCertDirectories) {
    expected.push_back("Not reading certificates from " + reader.located(dir) + ": not a directory");
  }
  EXPECT_EQ(missing, expected);
  EXPECT_EQ(fine.back(), "1 certificates were read from various system locations\n  CN=A, O=Velmora Tests");
}

TEST(LinuxTrustedCertificates, FineOffLogsNoListing) {
  const Certs certs;
  TempDir root;
  root.write("etc/ssl/cert.pem", certs.a.certPem());
  LogCapture logs(false);
  EXPECT_EQ(LinuxTrustedCertificatesUtil(root.path()).getSystemCertificates().size(), 1u);
  // Other FINE records would be allowed; only the listing of certificates must be absent.
  for (const auto& line : logs.fine()) EXPECT_EQ(line.find("certificates were read"), std::string::npos);
}

// A rescan reuses the parse of an unchanged text; a file rewritten in place, even to the same size
// within one timestamp tick, is read afresh, and a removed file's certificates do not come back.
TEST(LinuxTrustedCertificates, ARescanSeesEveryChange) {
  const Certs certs;
  TempDir root;
  const auto bundle = root.write("etc/ssl/cert.pem", certs.a.certPem());
  const LinuxTrustedCertificatesUtil reader(root.path());
  const auto first = reader.getSystemCertificates();
  const auto again = reader.getSystemCertificates();
  ASSERT_EQ(again.size(), 1u);
  // Equal pointers prove reuse: `first` still holds its object, so a new parse could not have
  // received the same address.
  EXPECT_EQ(again.begin()->openssl(), first.begin()->openssl()) << "an unchanged text is parsed once";

  // A precondition of this step: with equal sizes, the file length cannot give the change away.
  ASSERT_EQ(certs.a.certPem().size(), certs.b.certPem().size());
  root.write("etc/ssl/cert.pem", certs.b.certPem());
  EXPECT_EQ(dersOf(reader.getSystemCertificates()), std::set<std::string>{certs.der(certs.b)});

  // The reader last saw B in this file. Expecting C alone shows that a kept parse does not outlive
  // its file.
  fs::remove(bundle);
  root.write("etc/ssl/certs/c.pem", certs.c.certPem());
  EXPECT_EQ(dersOf(reader.getSystemCertificates()), std::set<std::string>{certs.der(certs.c)});
}

// What OpenSSL's own PEM reader finds in this machine's locations.
std::set<std::string> opensslFinds(const fs::path& file, std::set<std::string> out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  // A file that cannot be opened adds nothing, and the set gathered so far passes through
  // unchanged.
  if (!bio) return out;
  // Each certificate returned belongs to the caller and is freed after its bytes are copied. The
  // loop ends at the first block that cannot be read or at the end of the file.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.insert(derOf(cert));
    X509_free(cert);
  }
  // Even a normal end of file leaves a "no start line" error in the thread's queue, where later
  // OpenSSL calls could mistake it for their own.
  ERR_clear_error();
  return out;
}

TEST(LinuxTrustedCertificates, ThisMachinesSetEqualsWhatOpenSslReadsThere) {
  if (!fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "no system bundle here";
  std::set<std::string> expected;
  for (const auto file : LinuxTrustedCertificatesUtil::kSystemCertFiles) expected = opensslFinds(file, expected);
  for (const auto dir : LinuxTrustedCertificatesUtil::kSystemCertDirectories) {
    std::error_code code;
    // With the error code, a missing directory gives an empty range and not an exception.
    for (const auto& entry : fs::directory_iterator(dir, code)) {
      // This test follows links, so a link to a certificate file is read as well.
      if (entry.is_regular_file()) expected = opensslFinds(entry.path(), expected);
    }
  }
  EXPECT_EQ(dersOf(LinuxTrustedCertificatesUtil().getSystemCertificates()), expected);
  // Without a lower bound, two empty sets would also count as equal.
  EXPECT_GT(expected.size(), 10u);
}

}  // namespace
}  // namespace app::nativecerts
