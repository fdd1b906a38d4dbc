#include "applib/nativecerts/certificate.h"

#include "applib/nativecerts/certificate_parsed.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <mutex>
#include <vector>

namespace app::nativecerts {

namespace {

std::string printName(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  const unsigned long flags = (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC;
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

class OpensslParsed final : public Certificate::Parsed {
 public:
  OpensslParsed(std::string der, network::X509Ptr cert) : Parsed(std::move(der)) { openssl = std::move(cert); }
  std::string subjectName() const override { return printName(X509_get_subject_name(openssl.get())); }
  std::string issuerName() const override { return printName(X509_get_issuer_name(openssl.get())); }
  bool isSelfSigned() const override {
    X509* cert = openssl.get();
    if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    const bool verified = key && X509_verify(cert, key) == 1;
    ERR_clear_error();
    return verified;
  }
};

std::string opensslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

class OpensslParser final : public CertificateParser {
 public:
  std::string name() const override { return "OpenSSL"; }
  Certificate parse(std::string_view der) const override {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = bytes;
    network::X509Ptr cert = network::adoptCertificate(d2i_X509(nullptr, &end, static_cast<long>(der.size())));
    if (!cert) throw CertificateException("Could not parse certificate: " + opensslErrorText());
    if (end != bytes + der.size()) throw CertificateException("Could not parse certificate: trailing data");
    if (!X509_get0_pubkey(cert.get())) throw CertificateException("Could not parse public key: " + opensslErrorText());
    return Certificate(std::make_shared<OpensslParsed>(std::string(der), std::move(cert)));
  }
};

}  // namespace

Certificate::Certificate(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
const std::string& Certificate::der() const { return parsed_->der(); }
const network::X509Ptr& Certificate::openssl() const { return parsed_->openssl; }
std::string Certificate::subjectName() const { return parsed_->subjectName(); }
std::string Certificate::issuerName() const { return parsed_->issuerName(); }
bool Certificate::isSelfSigned() const { return parsed_->isSelfSigned(); }

const CertificateParser& opensslParser() {
  static const OpensslParser parser;
  return parser;
}

}  // namespace app::nativecerts
