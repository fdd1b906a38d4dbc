// Builds without GnuTLS (Windows) have no fallback parser: asking for it fails the way a refused
// certificate does, so a certificate OpenSSL cannot parse is refused with this reason.
#include "applib/nativecerts/gnutls_parser.h"

namespace app::nativecerts {

const CertificateParser& gnutlsParser() {
  throw CertificateException("No fallback certificate parser in this build");
}

bool gnutlsParserCreated() { return false; }

}  // namespace app::nativecerts
