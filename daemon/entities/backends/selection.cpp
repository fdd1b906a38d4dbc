#include "daemon/entities/backends/selection.h"

#include "applib/logger/logger.h"
#include "daemon/entities/backends/insecure_backend.h"
#include "daemon/entities/backends/kwallet_backend.h"
#include "daemon/entities/backends/libsecret_backend.h"
#include "daemon/entities/backends/macos_backend.h"
#include "daemon/entities/backends/windows_credentials.h"
#include "daemon/entities/backends/windows_dpapi.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"


namespace app::keychain {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.KeychainBackend");
  return logger;
}

std::string nameOf(const KeychainBackendPtr& backend) { return backend ? backend->getName() : "null"; }

}  // namespace

KeychainPlatform KeychainBackendFuncs::currentPlatform() {
#if defined(_WIN32)
  return KeychainPlatform::Windows;
#elif defined(__APPLE__)
  return KeychainPlatform::MacOs;
#elif defined(__linux__)
  return KeychainPlatform::Linux;
#else
  return KeychainPlatform::Other;
#endif
}

KeychainBackendPtr KeychainBackendFuncs::selectBackend(const std::filesystem::path& appLocalData,
                                                       const std::optional<std::string>& backendName,
                                                       std::optional<std::chrono::milliseconds> credentialStorageTimeout) {
  return selectBackendFor(currentPlatform(), appLocalData, backendName, credentialStorageTimeout, PlatformBackendFactories::native());
}

KeychainBackendPtr KeychainBackendFuncs::selectBackendFor(KeychainPlatform platform, const std::filesystem::path& appLocalData,
                                                          const std::optional<std::string>& backendName,
                                                          std::optional<std::chrono::milliseconds> credentialStorageTimeout,
                                                          const PlatformBackendFactories& factories) {
  switch (platform) {
    case KeychainPlatform::Windows: {
      if (!factories.windowsDpapi || !factories.windowsCredentialManager) throw quill::util::IllegalStateException("Unsupported platform");
      auto dpapi = factories.windowsDpapi(appLocalData);
      auto credentials = factories.windowsCredentialManager();
      return std::make_shared<KeychainBackendWithFallback>(std::move(dpapi), std::move(credentials));
    }
    case KeychainPlatform::MacOs:
      if (!factories.macos) throw quill::util::IllegalStateException("Unsupported platform");
      return factories.macos();
    case KeychainPlatform::Linux: {
      if (!factories.linuxStores) throw quill::util::IllegalStateException("Unsupported platform");
      auto [kwallet, libsecret, fallbackFile] = factories.linuxStores(appLocalData, credentialStorageTimeout);
      const auto candidates = linuxCandidates(kwallet, libsecret, fallbackFile, quill::util::EnvironmentVariable("XDG_CURRENT_DESKTOP"));
      KeychainBackendPtr preferred;
      for (const auto& candidate : candidates) {
        if (backendName && candidate->getName() == *backendName) {
          preferred = candidate;
          break;
        }
      }
      return selectBackend(preferred, fallbackFile, candidates);
    }
    case KeychainPlatform::Other:
      break;
  }
  throw quill::util::IllegalStateException("Unsupported platform");
}

KeychainBackendPtr KeychainBackendFuncs::selectBackend(const KeychainBackendPtr& preferred, const KeychainBackendPtr& fallback,
                                                       const std::vector<KeychainBackendPtr>& candidates) {
  if (!fallback) throw quill::util::IllegalArgumentException("fallback");
  if (preferred && preferred->isAvailable()) {
    log()->info("Using preferred keychain backend, " + nameOf(preferred));
    return preferred;
  }
  for (const auto& candidate : candidates) {
    if (candidate == preferred || candidate == fallback) continue;
    if (candidate->isAvailable()) {
      log()->info("Using first available keychain backend, " + nameOf(candidate));
      return candidate;
    }
  }
  log()->info("Using fallback keychain backend, " + nameOf(fallback));
  return fallback;
}

std::vector<KeychainBackendPtr> KeychainBackendFuncs::linuxCandidates(KeychainBackendPtr kwallet, KeychainBackendPtr libsecret,
                                                                      KeychainBackendPtr fallbackFile,
                                                                      const std::optional<std::string>& desktop) {
  if (desktop == "KDE") return {std::move(kwallet), std::move(libsecret), std::move(fallbackFile)};
  return {std::move(libsecret), std::move(kwallet), std::move(fallbackFile)};
}

}  // namespace app::keychain

namespace app::keychain {

PlatformBackendFactories PlatformBackendFactories::native() {
  PlatformBackendFactories factories;
#if defined(_WIN32)
  factories.windowsDpapi = [](const std::filesystem::path& dataDirectory) -> KeychainBackendPtr {
    return std::make_shared<WindowsDpapiBackend>(dataDirectory, DataProtection::native());
  };
  factories.windowsCredentialManager = []() -> KeychainBackendPtr {
    return std::make_shared<WindowsKeychainBackend>(CredAdvapi32::native(), [] { return WhoAmIFuncs::runWhoAmI(); }, true);
  };
#elif defined(__APPLE__)
  factories.macos = []() -> KeychainBackendPtr { return std::make_shared<MacosKeychainBackend>(true); };
#elif defined(__linux__)
  factories.linuxStores = [](const std::filesystem::path& appLocalData, std::optional<std::chrono::milliseconds> timeout) {
    return LinuxBackends{std::make_shared<LinuxKWalletKeychainBackend>(), LinuxLibsecretKeychainBackend::tryCreate(timeout),
                         std::make_shared<InsecureKeychainBackend>(appLocalData)};
  };
#endif
  return factories;
}

}  // namespace app::keychain
