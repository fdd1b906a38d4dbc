#pragma once
// The freedesktop secret service through libsecret, bound at run time by name: items of the schema
// with the string attributes "server" (the service) and "user" (the account) in the default
// collection. A library that cannot be loaded gives the unavailable stand-in instead.

#include "daemon/entities/backends/backend.h"

#include <chrono>
#include <memory>

namespace app::keychain {

struct LibsecretLibraries;

class LinuxLibsecretKeychainBackend final : public KeychainBackend {
 public:
  static constexpr std::chrono::milliseconds kDefaultStorageTimeout{10000};
  static constexpr const char* kSecretLibrary = "libsecret-1.so.0";
  static constexpr const char* kGlibLibrary = "libglib-2.0.so.0";

  // The back end, or UnavailableBackend "linux-libsecret" when a library cannot be bound (logged at
  // info as "Failed to load libsecret: " or "Failed to load glib-2.0: " with the loader's message).
  static KeychainBackendPtr tryCreate(std::optional<std::chrono::milliseconds> credentialStorageTimeout = std::nullopt,
                                      const std::string& secretLibrary = kSecretLibrary,
                                      const std::string& glibLibrary = kGlibLibrary);

  LinuxLibsecretKeychainBackend(std::shared_ptr<const LibsecretLibraries> libraries, std::chrono::milliseconds storageTimeout);
  ~LinuxLibsecretKeychainBackend() override;

  std::string getName() const override { return kLinuxLibsecret; }
  // Fails with the service's error message when the lookup reports one.
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  // A probe lookup of the empty pair that ends without an error.
  bool isAvailable() override;
  // Stores within the storage time-out; the empty password clears the item. Fails on an error.
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

 private:
  void* schema();
  std::optional<std::string> tryGetPassword(const std::string& service, const std::string& account);

  std::shared_ptr<const LibsecretLibraries> libraries_;
  std::chrono::milliseconds storageTimeout_;
  void* schema_ = nullptr;
};

}  // namespace app::keychain
