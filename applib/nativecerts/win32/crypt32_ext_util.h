#pragma once
// The Windows reader: the "ROOT" and "CA" stores of five system store locations. Roots are kept as
// read; an intermediate only when Windows' chain engine accepts it for TLS. A store that cannot be
// opened, enumerated or closed costs only that store.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applib/nativecerts/certificate.h"
#include "applib/nativecerts/win32/crypt32_ext.h"
#include "applib/nativecerts/win32/windows_certificate_exception.h"

namespace app::nativecerts::win32 {

class Crypt32ExtUtil {
 public:
  // Name and location flag, in the order they are visited.
  static const std::vector<std::pair<std::string, uint32_t>>& storeLocations();

  explicit Crypt32ExtUtil(Crypt32Ext& crypt32 = Crypt32Ext::instance(), Kernel32Ext& kernel32 = Kernel32Ext::instance())
      : crypt32_(crypt32), kernel32_(kernel32) {}

  CertificateSet getCustomTrustedRootCertificates();
  // The store's certificates in enumeration order; an absent store gives none. Fails with
  // WindowsCertificateException.
  std::vector<Certificate> gatherEnterpriseCertsForLocation(uint32_t location, const std::string& storeName);
  // Returns when Windows accepts the certificate for TLS; fails otherwise.
  void validateCertificate(std::string_view der);

 private:
  Crypt32Ext& crypt32_;
  Kernel32Ext& kernel32_;
};

}  // namespace app::nativecerts::win32
