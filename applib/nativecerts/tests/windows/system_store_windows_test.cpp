// The trusted-root reader over the real Crypt32: certificates placed in the current user's system
// stores come back from the reader, and through it into the trust of outbound TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "applib/logger/recording_logger.h"
#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/native_trusted_certificates.h"
#include "applib/network/os_certificates.h"
#include "applib/network/tests/test_certificates.h"

// After the logger's header: <windows.h> defines ERROR.
#include <windows.h>
#include <wincrypt.h>

namespace app::nativecerts {
namespace {

using network::testing::KeyAndCert;
using network::testing::makeCertificate;

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// A self-signed certificate whose EC public key lies off its curve: OpenSSL refuses the key.
std::string offCurveCertificateDer() {
  auto der = derOf(makeCertificate("Off Curve", nullptr).cert.get());
  const std::string marker("\x03\x42\x00\x04", 4);  // the BIT STRING of an uncompressed P-256 point
  const auto at = der.find(marker);
  der[at + 40] = static_cast<char>(der[at + 40] ^ 1);
  return der;
}

// One certificate added to a store of the current user for the test's duration. The store is closed
// after each change, which is when a registry store writes it out.
class StoredCertificate {
 public:
  StoredCertificate(const wchar_t* storeName, std::string der) : storeName_(storeName), der_(std::move(der)) {
    HCERTSTORE store = open();
    if (!store) {
      error_ = GetLastError();
      return;
    }
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes(), size(), CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
      error_ = GetLastError();
    }
    CertCloseStore(store, 0);
  }
  StoredCertificate(const StoredCertificate&) = delete;
  ~StoredCertificate() { remove(); }

  // Zero when the certificate is in the store.
  DWORD error() const { return error_; }
  void remove() {
    if (error_ != 0 || removed_) return;
    removed_ = true;
    HCERTSTORE store = open();
    if (!store) return;
    if (PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, bytes(), size())) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted,
                                                            nullptr)) {
        CertDeleteCertificateFromStore(found);  // frees `found`
      }
      CertFreeCertificateContext(wanted);
    }
    CertCloseStore(store, 0);
  }

 private:
  HCERTSTORE open() const {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName_);
  }
  const BYTE* bytes() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD size() const { return static_cast<DWORD>(der_.size()); }

  const wchar_t* storeName_;
  std::string der_;
  DWORD error_ = 0;
  bool removed_ = false;
};

bool holds(const CertificateSet& certificates, const std::string& der) {
  for (const auto& certificate : certificates) {
    if (certificate.der() == der) return true;
  }
  return false;
}

// What the system store gives at `location`, enumerated here without the reader.
std::vector<std::string> enumerateRoots(DWORD location) {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (!store) return out;
  for (PCCERT_CONTEXT context = nullptr; (context = CertEnumCertificatesInStore(store, context)) != nullptr;) {
    out.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

bool opensslParses(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  const bool parsed = cert && X509_get0_pubkey(cert);
  X509_free(cert);
  return parsed;
}

// The cbSize of the chain context the system's chain engine builds for `der`; 0 when it builds none.
DWORD chainContextSize(const std::string& der) {
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!context) return 0;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  DWORD size = 0;
  if (CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, 0, nullptr, &chain) && chain) {
    size = chain->cbSize;
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(context);
  return size;
}

class SystemStoreWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeCertificate("Store Root", nullptr, 101);
    signedByRoot_ = makeCertificate("Signed By Store Root", &root_, 102);
    const KeyAndCert unknownRoot = makeCertificate("Unknown Root", nullptr, 103);
    stranger_ = makeCertificate("Signed By Unknown Root", &unknownRoot, 104);
  }

  // Skips the test when this system refuses to take the test's certificates.
  void place(std::unique_ptr<StoredCertificate>& slot, const wchar_t* storeName, const std::string& der) {
    slot = std::make_unique<StoredCertificate>(storeName, der);
    if (slot->error() != 0) {
      GTEST_SKIP() << "the current user's system store does not take certificates here (error " << slot->error()
                   << ")";
    }
  }

  KeyAndCert root_;
  KeyAndCert signedByRoot_;
  KeyAndCert stranger_;
};

TEST_F(SystemStoreWindows, ReadsEveryRootOfTheSystemStores) {
  std::set<std::string> roots;  // a root may be in both locations
  for (const DWORD location : {DWORD{CERT_SYSTEM_STORE_LOCAL_MACHINE}, DWORD{CERT_SYSTEM_STORE_CURRENT_USER}}) {
    for (auto& der : enumerateRoots(location)) {
      if (opensslParses(der)) roots.insert(std::move(der));
    }
  }
  if (roots.empty()) GTEST_SKIP() << "this system's root stores are empty";

  const CertificateSet read = NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates();
  for (const auto& der : roots) EXPECT_TRUE(holds(read, der)) << "a root of the system store was not read";

  // The registered reader hands the same roots to the trust of outbound TLS.
  registerNativeTrustedCertificates();
  size_t handedOn = 0;
  for (const auto& cert : network::getCustomOsSpecificTrustedCertificates()) handedOn += roots.count(derOf(cert.get()));
  network::setOsCertificateSource({});
  EXPECT_EQ(handedOn, roots.size());
}

TEST_F(SystemStoreWindows, KeepsIntermediatesWindowsTrustsAndDropsOthers) {
  std::unique_ptr<StoredCertificate> root, intermediate, stranger;
  place(root, L"ROOT", derOf(root_.cert.get()));
  place(intermediate, L"CA", derOf(signedByRoot_.cert.get()));
  place(stranger, L"CA", derOf(stranger_.cert.get()));
  if (IsSkipped()) return;

  const CertificateSet read = NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates();
  EXPECT_FALSE(holds(read, derOf(stranger_.cert.get()))) << "an intermediate Windows does not trust is dropped";

  const auto currentUserRoots = enumerateRoots(CERT_SYSTEM_STORE_CURRENT_USER);
  if (std::find(currentUserRoots.begin(), currentUserRoots.end(), derOf(root_.cert.get())) == currentUserRoots.end()) {
    GTEST_SKIP() << "the current user's ROOT store did not keep the added root";
  }
  EXPECT_TRUE(holds(read, derOf(root_.cert.get())));

  // Nothing is kept between calls: a root taken out of the store is no longer read.
  root->remove();
  EXPECT_FALSE(holds(NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates(), derOf(root_.cert.get())));

  if (const DWORD size = chainContextSize(derOf(signedByRoot_.cert.get())); size != sizeof(CERT_CHAIN_CONTEXT)) {
    GTEST_SKIP() << "this system's chain engine answers with a " << size << "-byte chain context where "
                 << sizeof(CERT_CHAIN_CONTEXT) << " are expected (Wine's older form), so no intermediate is accepted";
  }
  EXPECT_TRUE(holds(read, derOf(signedByRoot_.cert.get()))) << "an intermediate Windows trusts is kept";
}

TEST_F(SystemStoreWindows, CertificateOpenSslRefusesCostsOnlyItselfWithoutFallbackParser) {
  const std::string refused = offCurveCertificateDer();
  std::unique_ptr<StoredCertificate> broken, stranger;
  place(broken, L"CA", refused);
  place(stranger, L"CA", derOf(stranger_.cert.get()));
  if (IsSkipped()) return;

  auto recording = std::make_shared<logger::RecordingLogger>();
  const auto handle = logger::Companion::instance()->setGlobalDelegate(recording);
  const CertificateSet read = NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates();
  EXPECT_FALSE(holds(read, refused));
  const auto warnings = recording->messages(logger::Level::WARN);
  EXPECT_THAT(warnings, ::testing::Contains(::testing::AllOf(::testing::HasSubstr("Unable to parse one of the certificates"),
                                                             ::testing::HasSubstr("No fallback certificate parser"))));
  EXPECT_THAT(warnings, ::testing::Not(::testing::Contains(::testing::HasSubstr("store CA / CERT_SYSTEM_STORE_CURRENT_USER:"))))
      << "the refused certificate costs only itself, not its store";
  EXPECT_FALSE(fallbackParserCreated());
}

}  // namespace
}  // namespace app::nativecerts
