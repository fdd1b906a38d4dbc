#include "applib/network/os_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

namespace app::network {
namespace {

std::mutex sourceMutex;
CertificateSource& osSource() {
  static CertificateSource source;
  return source;
}

std::string openSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

void readPemFile(const std::string& file, std::vector<X509Ptr>& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return;
  }
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(adoptCertificate(cert));
  ERR_clear_error();  // the end of the file reads as an error
}

}  // namespace

X509Ptr adoptCertificate(X509* cert) { return X509Ptr(cert, X509_free); }

void setOsCertificateSource(CertificateSource source) {
  std::lock_guard lock(sourceMutex);
  osSource() = std::move(source);
}

std::vector<X509Ptr> getCustomOsSpecificTrustedCertificates() {
  CertificateSource source;
  {
    std::lock_guard lock(sourceMutex);
    source = osSource();
  }
  return source ? source() : std::vector<X509Ptr>{};
}

std::vector<X509Ptr> defaultTrustedCertificates() {
  std::vector<X509Ptr> certs;
  // OpenSSL reads a file name as UTF-8 on Windows too.
  readPemFile(quill::util::EnvironmentVariable(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file()), certs);
  const std::string dir = quill::util::EnvironmentVariable(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir());
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator(quill::util::PathOfUtf8(dir), code)) {
    // The hashed links (<hash>.<n>) name each certificate of the directory exactly once.
    const auto name = quill::util::Utf8OfPath(entry.path().filename());
    const auto dot = name.find('.');
    if (dot == 8 && name.find_first_not_of("0123456789abcdef") == 8) readPemFile(quill::util::Utf8OfPath(entry.path()), certs);
  }
  return certs;
}

TrustManager::TrustManager(std::vector<X509Ptr> issuers) : issuers_(std::move(issuers)), store_(X509_STORE_new()) {
  if (!store_) throw quill::util::IllegalStateException(openSslError("Cannot create a certificate store"));
  for (const auto& cert : issuers_) {
    if (X509_STORE_add_cert(store_, cert.get()) != 1) {
      X509_STORE_free(store_);
      throw quill::util::IllegalStateException(openSslError("Cannot add a certificate to the store"));
    }
  }
}

TrustManager::~TrustManager() { X509_STORE_free(store_); }

bool TrustManager::verify(X509* leaf, const std::vector<X509Ptr>& intermediates) const {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                  [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (const auto& cert : intermediates) sk_X509_push(chain.get(), cert.get());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf, chain.get()) != 1) return false;
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

std::string toHashString(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw quill::util::IllegalStateException(openSslError("SHA-256 failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::string certificateAlias(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  const unsigned long flags = (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, flags) < 0) {
    throw quill::util::IllegalStateException(openSslError("Cannot print a certificate subject"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string alias(data, static_cast<size_t>(size));
  unsigned char* der = nullptr;
  const int derLength = i2d_X509(cert, &der);
  if (derLength <= 0) throw quill::util::IllegalStateException(openSslError("Cannot encode a certificate"));
  alias += "-" + toHashString(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength)));
  OPENSSL_free(der);
  return alias;
}

std::shared_ptr<TrustManager> getTrustManagerWithOsCertsImpl(const TrustSources& sources) {
  const auto osCertificates = sources.os ? sources.os() : std::vector<X509Ptr>{};
  auto all = sources.defaults ? sources.defaults() : std::vector<X509Ptr>{};
  all.insert(all.end(), osCertificates.begin(), osCertificates.end());
  std::map<std::string, X509Ptr> entries;  // a later certificate under the same alias replaces the entry
  std::vector<std::string> order;
  for (const auto& cert : all) {
    if (!cert) continue;
    auto alias = certificateAlias(cert.get());
    if (!entries.contains(alias)) order.push_back(alias);
    entries[alias] = cert;
  }
  std::vector<X509Ptr> issuers;
  for (const auto& alias : order) issuers.push_back(entries[alias]);
  return std::make_shared<TrustManager>(std::move(issuers));
}

std::shared_ptr<TrustManager> getTrustManagerWithOsCerts(const TrustSources& sources,
                                                         std::shared_ptr<logger::Logger> log) {
  try {
    return getTrustManagerWithOsCertsImpl(sources);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    (log ? log : logger::taggedLogger("OsCertificates"))
        ->warn("Failed to get trust manager with OS certificates", std::current_exception());
    return nullptr;
  }
}

}  // namespace app::network
