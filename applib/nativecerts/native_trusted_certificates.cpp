/*
 * Chooses one reader by the system name held in a platform object and returns the certificates
 * that reader yields. Anything thrown on the way, including the throw for a reader that was not
 * set, ends in the same catch, so callers see only a set. Registration binds one platform into a
 * callback for the network layer, and each run of that callback goes through the whole selection
 * again.
 */
#include "applib/nativecerts/native_trusted_certificates.h"

#include "applib/nativecerts/internal_utils.h"
#if !defined(_WIN32)
#include "applib/nativecerts/linux/linux_certificates.h"
#endif
#include "applib/nativecerts/logging.h"
#include "applib/nativecerts/mac/security_framework_util.h"
#include "applib/nativecerts/win32/crypt32_ext_util.h"
#include "applib/network/os_certificates.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {
namespace {

const CategoryLog& log() {
  static const CategoryLog instance(std::string(kCategoryPrefix) + "NativeTrustedCertificates");
  return instance;
}

CertificateSet readWith(const std::function<CertificateSet()>& reader) {
  // On Windows `current` leaves `linuxReader` empty; calling an empty std::function would raise
  // std::bad_function_call, whose text says nothing about the system.
  if (!reader) throw quill::util::UnsupportedOperationException("No reader for this system in this build");
  return reader();
}

}  // namespace

NativeTrustedCertificatesPlatform NativeTrustedCertificatesPlatform::current(std::filesystem::path linuxRoot) {
  NativeTrustedCertificatesPlatform platform;
  platform.osName = reportedOsName();
#if !defined(_WIN32)  // the Linux reader is built for POSIX systems only
  // The closure owns the root path, and each call builds a new reader from it.
  platform.linuxReader = [root = std::move(linuxRoot)] { return LinuxTrustedCertificatesUtil(root).getSystemCertificates(); };
#endif
  platform.macReader = [] {
    CertificateSet certificates;
    for (auto& certificate : mac::SecurityFrameworkUtil().getTrustedRoots(false)) {
      certificates.insert(std::move(certificate));
    }
    return certificates;
  };
  platform.windowsReader = [] { return win32::Crypt32ExtUtil().getCustomTrustedRootCertificates(); };
  return platform;
}

CertificateSet NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates() {
  // Initialised on the first call and then kept, so the system name is not read again by later
  // calls.
  static const NativeTrustedCertificatesPlatform platform = NativeTrustedCertificatesPlatform::current();
  return getCustomOsSpecificTrustedCertificates(platform);
}

CertificateSet NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates(
    const NativeTrustedCertificatesPlatform& platform) {
  try {
    const OsFlags flags = osFlags(platform.osName);
    if (flags.isLinux) return readWith(platform.linuxReader);
    if (flags.isMac) return readWith(platform.macReader);
    if (flags.isWindows) return readWith(platform.windowsReader);
    log().warning(
        "Unable to get custom trusted certificates list from the operating system: unsupported system, not a "
        "Linux/Mac OS/Windows: " +
        platform.osName);
  } catch (...) {
    // Rendering or logging can throw too; the inner catch drops that so control still reaches the
    // empty result.
    try {
      log().warning(renderExceptionMessage("Unable to get custom trusted certificates list from the operating system",
                                           std::current_exception()));
    } catch (...) {
    }
  }
  return {};
}

void registerNativeTrustedCertificates(std::filesystem::path linuxRoot) {
  auto platform = NativeTrustedCertificatesPlatform::current(std::move(linuxRoot));
  // The callback owns its platform, because it is called after this function has returned.
  network::setOsCertificateSource([platform = std::move(platform)] {
    std::vector<network::X509Ptr> certificates;
    for (const auto& certificate : NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates(platform)) {
      if (certificate.openssl()) certificates.push_back(certificate.openssl());
    }
    return certificates;
  });
}

}  // namespace app::nativecerts
