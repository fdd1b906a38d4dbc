#pragma once
// The one door of the trusted-root reader: the certificates the operating system trusts beyond the
// TLS library's defaults. Never fails: an unsupported system or any failure gives an empty set and
// one WARNING.

#include <filesystem>
#include <functional>
#include <string>

#include "applib/nativecerts/certificate.h"

namespace app::nativecerts {

// The readers of the three systems and the name the system reports; the defaults read the running
// system (Linux locations below `linuxRoot`).
struct NativeTrustedCertificatesPlatform {
  std::string osName;
  std::function<CertificateSet()> linuxReader;
  std::function<CertificateSet()> macReader;
  std::function<CertificateSet()> windowsReader;

  static NativeTrustedCertificatesPlatform current(std::filesystem::path linuxRoot = "/");
};

class NativeTrustedCertificates {
 public:
  static CertificateSet getCustomOsSpecificTrustedCertificates();
  static CertificateSet getCustomOsSpecificTrustedCertificates(const NativeTrustedCertificatesPlatform& platform);
};

// The daemon's start-up calls this once, before its first outbound client: from then on every trust
// manager of applib's HTTP client adds what the reader finds (read afresh for each client). Only
// certificates that OpenSSL parses are handed on.
void registerNativeTrustedCertificates(std::filesystem::path linuxRoot = "/");

}  // namespace app::nativecerts
