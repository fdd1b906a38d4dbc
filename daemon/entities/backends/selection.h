#pragma once
// The choice of the keychain back end for the running operating system: on Windows the DPAPI key
// store read-falling back to the Credential Manager, on macOS the keychain, on Linux the first
// available of libsecret and KWallet (KWallet first on KDE) with the encrypted file as last resort.

#include "daemon/entities/backends/backend.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace app::keychain {

enum class KeychainPlatform { Windows, MacOs, Linux, Other };

// The Linux stores: KWallet, libsecret (null when it cannot start) and the encrypted file.
struct LinuxBackends {
  KeychainBackendPtr kwallet;
  KeychainBackendPtr libsecret;
  KeychainBackendPtr fallbackFile;
};

// How each system's back ends are made; on each system the defaults are its native ones, the others'
// only tests give.
struct PlatformBackendFactories {
  std::function<KeychainBackendPtr(const std::filesystem::path&)> windowsDpapi;
  std::function<KeychainBackendPtr()> windowsCredentialManager;
  std::function<KeychainBackendPtr()> macos;
  std::function<LinuxBackends(const std::filesystem::path& appLocalData, std::optional<std::chrono::milliseconds> timeout)> linuxStores;
  static PlatformBackendFactories native();
};

struct KeychainBackendFuncs {
  static KeychainPlatform currentPlatform();

  // The operating-system form. Fails with IllegalStateException "Unsupported platform" elsewhere.
  static KeychainBackendPtr selectBackend(const std::filesystem::path& appLocalData,
                                          const std::optional<std::string>& backendName = std::nullopt,
                                          std::optional<std::chrono::milliseconds> credentialStorageTimeout = std::nullopt);
  static KeychainBackendPtr selectBackendFor(KeychainPlatform platform, const std::filesystem::path& appLocalData,
                                             const std::optional<std::string>& backendName,
                                             std::optional<std::chrono::milliseconds> credentialStorageTimeout,
                                             const PlatformBackendFactories& factories);

  // The general form: an available preferred back end, else the first available candidate that is
  // neither the preferred nor the fallback (each probed at most once), else the fallback unprobed.
  static KeychainBackendPtr selectBackend(const KeychainBackendPtr& preferred, const KeychainBackendPtr& fallback,
                                          const std::vector<KeychainBackendPtr>& candidates);

  // KWallet, libsecret, file when the desktop is exactly "KDE"; libsecret, KWallet, file otherwise.
  static std::vector<KeychainBackendPtr> linuxCandidates(KeychainBackendPtr kwallet, KeychainBackendPtr libsecret,
                                                         KeychainBackendPtr fallbackFile, const std::optional<std::string>& desktop);
};

}  // namespace app::keychain
