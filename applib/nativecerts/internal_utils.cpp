/*
 * Parses one DER certificate by trying OpenSSL first and GnuTLS second, renders failures as log
 * text, and classifies the operating system by its reported name. The first attempt runs through
 * the two-argument overload, while the second repeats the same exception translation inline. The
 * logger and the current platform's flags are function-local statics, built on first use.
 */
#include "applib/nativecerts/internal_utils.h"


#include <algorithm>

#include "applib/logger/failure_text.h"
#include "applib/nativecerts/gnutls_parser.h"
#include "applib/nativecerts/logging.h"
#include "applib/os/os.h"

namespace app::nativecerts {
namespace {

const CategoryLog& log() {
  static const CategoryLog instance(std::string(kCategoryPrefix) + "NativeTrustedRootsInternalUtils");
  return instance;
}

// substr() clamps to the text's length, so a text shorter than the prefix compares unequal: "win"
// does not start with "windows".
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Certificate parseCertificate(std::string_view der, const CertificateParser& parser) {
  try {
    return parser.parse(der);
  } catch (const CertificateException&) {
    const auto failure = std::current_exception();
    throw CertificateParsingException(logger::failureText(failure), failure);
  }
}

Certificate parseCertificate(std::string_view der) {
  try {
    return parseCertificate(der, opensslParser());
  } catch (...) {
    // Whatever the first attempt throws leads to the fallback, not just format errors. This
    // failure shows up only in the FINE log, because the exception thrown below carries the second
    // one.
    const auto failure = std::current_exception();
    log().fineIfEnabled([&] {
      return renderExceptionMessage("Unable to parse certificate with a standard X509 parser, falling back to GnuTLS",
                                    failure);
    });
  }
  try {
    return gnutlsParser().parse(der);
  } catch (const CertificateException&) {
    const auto failure = std::current_exception();
    throw CertificateParsingException(logger::failureText(failure), failure);
  }
}

bool fallbackParserCreated() { return gnutlsParserCreated(); }

std::string renderExceptionMessage(std::string_view message, const std::exception_ptr& failure) {
  std::string text(message);
  text += ": ";
  text += logger::failureMessage(failure).value_or("null");
  text += "\n";
  text += logger::failureReport(failure);
  return text;
}

OsFlags osFlags(std::string_view reportedName) {
  OsFlags flags;
  flags.osName = std::string(reportedName);
  // Only ASCII letters are lowered, whatever the locale, so "Mac OS X" becomes "mac os x" and sets
  // isMac below.
  std::transform(flags.osName.begin(), flags.osName.end(), flags.osName.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  flags.isWindows = startsWith(flags.osName, "windows");
  flags.isMac = startsWith(flags.osName, "mac");
  flags.isLinux = startsWith(flags.osName, "linux");
  return flags;
}

std::string reportedOsName() {
  try {
    return os::platformOsName();
  } catch (const quill::util::IllegalStateException&) {
    return "unknown";  // names no supported system: the entry warns and answers with nothing
  }
}

const OsFlags& currentOsFlags() {
  static const OsFlags flags = osFlags(reportedOsName());
  return flags;
}

}  // namespace app::nativecerts
