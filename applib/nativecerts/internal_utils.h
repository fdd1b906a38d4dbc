#pragma once
// Helpers every reader shares: the certificate parser with its fallback, the text of every failure
// warning, and the platform flags of the entry.

#include <exception>
#include <string>
#include <string_view>

#include "applib/nativecerts/certificate.h"

namespace app::nativecerts {

// OpenSSL first; when it refuses, GnuTLS (made on that first need, then shared). Fails with
// CertificateParsingException carrying GnuTLS's failure when both refuse.
Certificate parseCertificate(std::string_view der);
// One parse step with the given parser; its certificate-format failure becomes the cause of a
// CertificateParsingException.
Certificate parseCertificate(std::string_view der, const CertificateParser& parser);

// Whether the fallback parser has been made in this process.
bool fallbackParserCreated();

// message + ": " + the failure's message (or "null") + "\n" + its full report with its causes.
std::string renderExceptionMessage(std::string_view message, const std::exception_ptr& failure);

struct OsFlags {
  std::string osName;  // lower-cased
  bool isWindows = false;
  bool isMac = false;
  bool isLinux = false;
};
OsFlags osFlags(std::string_view reportedName);
// The running system's name as it reports it: "Linux", "Mac OS X", "Windows".
std::string reportedOsName();
// The flags of the running system, computed once.
const OsFlags& currentOsFlags();

}  // namespace app::nativecerts
