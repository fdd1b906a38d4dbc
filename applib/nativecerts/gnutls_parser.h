#pragma once
// The fallback certificate parser, GnuTLS: made on first use, then kept for the process.

#include "applib/nativecerts/certificate.h"

namespace app::nativecerts {

const CertificateParser& gnutlsParser();
bool gnutlsParserCreated();

}  // namespace app::nativecerts
