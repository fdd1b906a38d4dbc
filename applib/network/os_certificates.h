#pragma once
// The trust store of outbound TLS: the TLS library's default roots together with the certificates the
// operating system trusts in addition. Each call builds a new store; nothing is cached.

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "applib/logger/logger.h"

namespace app::network {

using X509Ptr = std::shared_ptr<X509>;
using CertificateSource = std::function<std::vector<X509Ptr>()>;

// Takes ownership of `cert` (nullptr stays empty).
X509Ptr adoptCertificate(X509* cert);

// The operating system's additional trusted certificates. The trusted-root reader installs itself
// here; until then the set is empty.
void setOsCertificateSource(CertificateSource source);
std::vector<X509Ptr> getCustomOsSpecificTrustedCertificates();

// The certificates of the TLS library's default trust: its default bundle file (SSL_CERT_FILE
// overrides it) and the certificate files of its default directory.
std::vector<X509Ptr> defaultTrustedCertificates();

class TrustManager {
 public:
  explicit TrustManager(std::vector<X509Ptr> issuers);
  TrustManager(const TrustManager&) = delete;
  ~TrustManager();

  const std::vector<X509Ptr>& acceptedIssuers() const { return issuers_; }
  // The store, for a TLS context (SSL_CTX_set1_cert_store takes its own reference).
  X509_STORE* store() const { return store_; }
  // Whether `leaf` (with optional untrusted intermediates) chains to one of the accepted issuers.
  bool verify(X509* leaf, const std::vector<X509Ptr>& intermediates = {}) const;

 private:
  std::vector<X509Ptr> issuers_;
  X509_STORE* store_;
};

// Lowercase hexadecimal SHA-256 of the bytes: always 64 characters.
std::string toHashString(std::string_view bytes);

// "<subject DN>-<SHA-256 of the DER>": one entry per distinct certificate.
std::string certificateAlias(X509* cert);

struct TrustSources {
  CertificateSource defaults = defaultTrustedCertificates;
  CertificateSource os = getCustomOsSpecificTrustedCertificates;
};

// Fails on any problem.
std::shared_ptr<TrustManager> getTrustManagerWithOsCertsImpl(const TrustSources& sources = {});
// Logs "Failed to get trust manager with OS certificates" and gives none on failure.
std::shared_ptr<TrustManager> getTrustManagerWithOsCerts(const TrustSources& sources = {},
                                                         std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace app::network
