#pragma once
// The macOS reader: every certificate of the default keychain search list, kept as a trusted root by
// its user or admin trust settings or, without any, by the Security framework's SSL evaluation.

#include <optional>
#include <vector>

#include "applib/nativecerts/certificate.h"
#include "applib/nativecerts/mac/security_framework.h"

namespace app::nativecerts::mac {

inline constexpr int32_t kSecTrustSettingsDomainUser = 0;
inline constexpr int32_t kSecTrustSettingsDomainAdmin = 1;

class SecurityFrameworkUtil {
 public:
  explicit SecurityFrameworkUtil(SecurityFramework& security = SecurityFramework::instance())
      : security_(security), util_(security.util()) {}

  std::vector<Certificate> getTrustedRoots(bool unused = false);
  std::vector<Certificate> getTrustedCertificates(bool unused = false);
  // The user domain's settings, else the admin domain's, else none; the caller owns the array.
  CFTypeRef copyTrustSettings(CFTypeRef certificate);
  CFTypeRef copyTrustSettings(CFTypeRef certificate, int32_t domain);
  bool isTrustedRoot(CFTypeRef certificate);
  Certificate getX509Certificate(CFTypeRef certificate);
  static bool isSelfSignedCertificate(const Certificate& certificate) { return certificate.isSelfSigned(); }
  bool matchesTrustSettings(CFTypeRef settings, bool selfSigned, const std::string& description);
  // None when the framework trusts the certificate for SSL.
  std::optional<CoreFoundationExt::Error> validateCertificate(CFTypeRef certificate);

 private:
  CoreFoundationExt::Error statusError(int32_t status);
  SecurityFramework& security_;
  CoreFoundationExtUtil& util_;
};

}  // namespace app::nativecerts::mac
