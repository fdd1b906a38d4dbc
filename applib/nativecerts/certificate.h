#pragma once
// A parsed X.509 certificate. Made by OpenSSL, or by GnuTLS when OpenSSL refuses the bytes; two are
// equal when their DER encodings are, so sets hold each encoding once.

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "applib/network/os_certificates.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {

// A parser refused the bytes.
QUILL_DECLARE_ERROR(CertificateException, quill::util::Error);
// Neither parser accepted the bytes.
QUILL_DECLARE_ERROR(CertificateParsingException, quill::util::Error);

class Certificate {
 public:
  class Parsed;  // one parser's object
  explicit Certificate(std::shared_ptr<const Parsed> parsed);

  const std::string& der() const;
  // The OpenSSL object; empty for a certificate that only GnuTLS reads.
  const network::X509Ptr& openssl() const;
  // "CN=Root, O=Velmora Tests": attributes as TYPE=value, most specific first.
  std::string subjectName() const;
  std::string issuerName() const;
  // Subject and issuer equal in canonical form, and the signature verifies with the certificate's own key.
  bool isSelfSigned() const;

  bool operator==(const Certificate& other) const { return der() == other.der(); }

 private:
  std::shared_ptr<const Parsed> parsed_;
};

struct CertificateHash {
  size_t operator()(const Certificate& certificate) const { return std::hash<std::string>{}(certificate.der()); }
};
using CertificateSet = std::unordered_set<Certificate, CertificateHash>;

// One parser: OpenSSL's or GnuTLS's. Parsing reads the public key too, so a certificate whose key
// cannot be decoded counts as refused. Fails with CertificateException.
class CertificateParser {
 public:
  virtual ~CertificateParser() = default;
  virtual std::string name() const = 0;
  virtual Certificate parse(std::string_view der) const = 0;
};

const CertificateParser& opensslParser();

}  // namespace app::nativecerts
