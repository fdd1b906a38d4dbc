/*
 * Turns three PEM blocks from a stream into a TLS server context for HTTP/2 clients that must
 * present a certificate issued under a given CA. ReadTlsBootstrap collects the blocks as text, in
 * a fixed order and without decoding them; BuildTlsAcceptor later picks the first suitable section
 * out of each and loads it into OpenSSL. Failures while reading are thrown as std::system_error,
 * failures while building as std::runtime_error. The standard-input variant reads single bytes, so
 * that input after the third block stays in the descriptor for whoever reads next.
 */
#include "ombrix/transport/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ombrix::transport {

namespace ssl = boost::asio::ssl;

namespace {

// Checks lead bytes and the continuation bytes they announce. For C3 A9, C3 announces one more
// byte, A9 has the required top bits 10, and i moves on by 2. A lone C3 at the end is refused
// because its second byte would lie past the text.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80)
      extra = 0;
    else if ((c & 0xE0) == 0xC0)
      extra = 1;
    else if ((c & 0xF0) == 0xE0)
      extra = 2;
    else if ((c & 0xF8) == 0xF0)
      extra = 3;
    else
      return false;
    if (i + extra >= text.size() && extra > 0) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Nine characters are compared: five dashes, END and a space. The label after them is not looked
// at, so any kind of section ends a block.
bool EndsBlock(std::string_view line) { return line.size() > 8 && line.substr(0, 9) == "-----END "; }

// Takes the oldest queued OpenSSL error and drops the others, so that they do not turn up in the
// report of a later, unrelated failure.
std::string OpenSslReason(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Walks the PEM sections of `text` in order; `accept` decides by label and takes the section.
template <class Accept>
bool ForEachPemSection(const std::string& text, Accept accept) {
  // The BIO reads text in place without copying it, so text must outlive this call's loop.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // Running out of sections also queues an error in OpenSSL. It is the normal end of the walk
      // and is cleared here.
      ERR_clear_error();
      return false;
    }
    // accept receives its own copy of the data pointer. The d2i functions advance that copy, while
    // the original stays valid for OPENSSL_free.
    bool done = accept(std::string_view(name), data, length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (done) return true;
  }
}

std::unique_ptr<X509, X509Free> FirstCertificate(const std::string& text) {
  std::unique_ptr<X509, X509Free> cert;
  ForEachPemSection(text, [&](std::string_view label, const unsigned char* data, long length) {
    if (label != "CERTIFICATE") return false;
    // On malformed DER this leaves cert null and still ends the walk: a later certificate is not
    // tried, and the caller sees null.
    cert.reset(d2i_X509(nullptr, &data, length));
    return true;
  });
  return cert;
}

std::unique_ptr<EVP_PKEY, PkeyFree> FirstPrivateKey(const std::string& text) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  ForEachPemSection(text, [&](std::string_view label, const unsigned char* data, long length) {
    if (label == "RSA PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &data, length));
    } else if (label == "EC PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &data, length));
    } else if (label == "PRIVATE KEY") {
      key.reset(d2i_AutoPrivateKey(nullptr, &data, length));
    } else {
      // Other sections are passed over, for example the EC PARAMETERS that may stand before an EC
      // key.
      return false;
    }
    return true;
  });
  return key;
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  // The ALPN wire format puts a length byte before each name. The array is static because the
  // selected pointer may point into it after the callback has returned.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string ReadPemBlock(std::istream& in) {
  std::string text;
  for (;;) {
    std::string line;
    if (!std::getline(in, line)) {
      if (in.bad()) throw std::system_error(errno, std::generic_category(), "reading standard input");
      throw std::system_error(std::make_error_code(std::errc::io_error), "EOF while reading PEM block");
    }
    // getline drops the newline, so it is put back to keep the PEM text as it was sent. At the end
    // of the stream the last line had none, and an END line without a newline still completes the
    // block.
    if (!in.eof()) line += '\n';
    if (!IsUtf8(line)) throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8");
    text += line;
    if (EndsBlock(line)) return text;
    if (in.eof()) throw std::system_error(std::make_error_code(std::errc::io_error), "EOF while reading PEM block");
  }
}

TlsBootstrap ReadTlsBootstrap(std::istream& in) {
  TlsBootstrap bootstrap;
  // The blocks carry no names of their own, so the sender must keep this order: server
  // certificate, server key, client CA.
  bootstrap.server_certificate = ReadPemBlock(in);
  bootstrap.server_private_key = ReadPemBlock(in);
  bootstrap.client_ca_certificate = ReadPemBlock(in);
  return bootstrap;
}

namespace {

// Reads standard input byte by byte so that nothing after the bootstrap is taken from the descriptor.
class FdLineBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    for (;;) {
      ssize_t n = ::read(0, &ch_, 1);
      if (n == 1) {
        // The readable area is this single character, so the next read() happens only when the
        // parser asks for another one. A larger buffer would swallow bytes meant for the next
        // reader.
        setg(&ch_, &ch_, &ch_ + 1);
        return traits_type::to_int_type(ch_);
      }
      if (n < 0 && errno == EINTR) continue;
      return traits_type::eof();
    }
  }

 private:
  char ch_ = 0;
};

}  // namespace

TlsBootstrap ReadTlsBootstrapFromStdin() {
  FdLineBuf buffer;
  std::istream in(&buffer);
  return ReadTlsBootstrap(in);
}

std::shared_ptr<ssl::context> BuildTlsAcceptor(const TlsBootstrap& bootstrap) {
  auto certificate = FirstCertificate(bootstrap.server_certificate);
  if (!certificate) throw std::runtime_error("no usable certificate in the server certificate text");
  auto key = FirstPrivateKey(bootstrap.server_private_key);
  if (!key) throw std::runtime_error("no usable private key in the server key text");
  auto ca = FirstCertificate(bootstrap.client_ca_certificate);
  if (!ca) throw std::runtime_error("no usable certificate in the client CA text");

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The context takes its own references to the certificate and the key, so the local owners may
  // free theirs on return.
  if (SSL_CTX_use_certificate(native, certificate.get()) != 1)
    throw std::runtime_error(OpenSslReason("the server certificate cannot be used"));
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error(OpenSslReason("the private key does not suit the certificate"));
  X509_STORE* store = X509_STORE_new();
  if (X509_STORE_add_cert(store, ca.get()) != 1) {
    // The store belongs to this function until SSL_CTX_set_cert_store takes it over; after that it
    // must not be freed here.
    X509_STORE_free(store);
    throw std::runtime_error(OpenSslReason("the client CA cannot be a trust anchor"));
  }
  SSL_CTX_set_cert_store(native, store);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // The subject name is owned by the certificate, so the list, which the context will free, gets a
  // copy. These names tell clients which CA their certificate should come from.
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
  SSL_CTX_set_client_CA_list(native, names);
  // VERIFY_PEER alone would only request a certificate; the second flag makes the handshake fail
  // when the client sends none.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(native), X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_alpn_select_cb(native, &SelectH2, nullptr);
  return context;
}

}  // namespace ombrix::transport
