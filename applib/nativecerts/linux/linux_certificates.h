#pragma once
// The operating system's trusted certificates on Linux: every well-known bundle file and certificate
// directory of the common distributions, merged into one set. A location that cannot be read is
// logged and skipped.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "applib/nativecerts/certificate.h"
#include "applib/nativecerts/linux/pem_reader.h"

namespace app::nativecerts {

class LinuxTrustedCertificatesUtil {
 public:
  static constexpr std::array<std::string_view, 6> kSystemCertFiles = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",             "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
  static constexpr std::array<std::string_view, 3> kSystemCertDirectories = {
      "/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"};

  // The locations are looked up below `root` ("/" on a real system); messages name them by their
  // path below it.
  explicit LinuxTrustedCertificatesUtil(std::filesystem::path root = "/");

  CertificateSet getSystemCertificates() const;
  // Never fail: a problem is logged and gives an empty result.
  std::vector<Certificate> tryReadFromFile(const std::string& path) const;
  CertificateSet tryReadFromDirectory(const std::string& path) const;

  // The location's path as messages show it.
  std::string located(std::string_view fixedPath) const;

 private:
  struct Scan;  // what one read of many locations has seen
  std::vector<Certificate> readFile(const std::string& path, Scan& scan) const;
  CertificateSet readDirectory(const std::string& path, Scan& scan) const;
  std::string root_;  // without a trailing "/"
};

}  // namespace app::nativecerts
