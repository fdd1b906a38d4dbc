#include <gnutls/abstract.h>
#include <atomic>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "applib/nativecerts/certificate_parsed.h"
#include "applib/nativecerts/gnutls_parser.h"

namespace app::nativecerts {
namespace {

using CrtPtr = std::shared_ptr<gnutls_x509_crt_int>;

std::string gnutlsFailure(const std::string& what, int code) { return what + ": " + gnutls_strerror(code); }

std::string distinguishedName(gnutls_x509_crt_t crt, bool subject) {
  gnutls_datum_t dn{};
  const int code = subject ? gnutls_x509_crt_get_dn3(crt, &dn, 0) : gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0);
  if (code < 0) return {};
  std::string text(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  // RFC 4514 separates attributes with a bare comma; the display form uses ", ".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == ',') {
      out += ' ';
    }
  }
  return out;
}

class GnutlsParsed final : public Certificate::Parsed {
 public:
  GnutlsParsed(std::string der, CrtPtr crt) : Parsed(std::move(der)), crt_(std::move(crt)) {}
  std::string subjectName() const override { return distinguishedName(crt_.get(), true); }
  std::string issuerName() const override { return distinguishedName(crt_.get(), false); }
  bool isSelfSigned() const override {
    gnutls_x509_crt_t crt = crt_.get();
    if (gnutls_x509_crt_check_issuer(crt, crt) == 0) return false;
    unsigned int status = 0;
    return gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status) >= 0 &&
           (status & GNUTLS_CERT_SIGNATURE_FAILURE) == 0 && (status & GNUTLS_CERT_INVALID) == 0;
  }

 private:
  CrtPtr crt_;
};

class GnutlsParser final : public CertificateParser {
 public:
  GnutlsParser() {
    const int code = gnutls_global_init();
    if (code < 0) throw CertificateException(gnutlsFailure("GnuTLS initialisation failed", code));
  }
  std::string name() const override { return "GnuTLS"; }
  Certificate parse(std::string_view der) const override {
    gnutls_x509_crt_t raw = nullptr;
    if (const int code = gnutls_x509_crt_init(&raw); code < 0) {
      throw CertificateException(gnutlsFailure("Could not parse certificate", code));
    }
    CrtPtr crt(raw, gnutls_x509_crt_deinit);
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                        static_cast<unsigned int>(der.size())};
    if (const int code = gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_DER); code < 0) {
      throw CertificateException(gnutlsFailure("Could not parse certificate", code));
    }
    gnutls_pubkey_t key = nullptr;
    int code = gnutls_pubkey_init(&key);
    if (code >= 0) {
      code = gnutls_pubkey_import_x509(key, raw, 0);
      gnutls_pubkey_deinit(key);
    }
    if (code < 0) throw CertificateException(gnutlsFailure("Could not parse public key", code));
    return Certificate(std::make_shared<GnutlsParsed>(std::string(der), std::move(crt)));
  }
};

std::atomic<bool> created{false};

}  // namespace

const CertificateParser& gnutlsParser() {
  static const GnutlsParser parser = [] {
    GnutlsParser made;
    created = true;
    return made;
  }();
  return parser;
}

bool gnutlsParserCreated() { return created; }

}  // namespace app::nativecerts
